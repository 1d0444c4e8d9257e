/*
 * Loads, stores and undoes the recorded network changes. LoadJournal decodes the JSON into Change
 * records, and revert walks them backwards, hands each undo command to an executor and then
 * rewrites the file with what is left, or deletes it. Execute is such an executor: it runs the
 * tool and lets a failed deletion pass when the output says the target was gone. alreadyReverted
 * makes the same kind of judgement on the returned error, so a repeated revert can get past
 * changes that no longer exist.
 */
#include "private/journal.hpp"

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "private/fsutil.hpp"

namespace vdft::privnet {

namespace {

// A missing or null member gives an empty list. A null element becomes an empty string instead of
// being skipped, which keeps the later arguments in position: ["a", null, "b"] yields three
// entries.
Result<std::vector<std::string>> stringList(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return fail(errorf("json: cannot unmarshal {} into field {} of type []string", it->type_name(), key));
  for (auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!v.is_string()) return fail(errorf("json: cannot unmarshal {} into field {} of type string", v.type_name(), key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Leaves the output untouched when the member is missing or null, so the default set in Change
// survives.
Status readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(errorf("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
  out = it->get<std::string>();
  return {};
}

Status readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(errorf("json: cannot unmarshal {} into field {} of type bool", it->type_name(), key));
  out = it->get<bool>();
  return {};
}

// A null entry decodes to a default Change; its empty undo program makes revert drop it without
// running anything.
Result<Change> decodeChange(const Json& v) {
  Change c;
  if (v.is_null()) return c;
  if (!v.is_object()) return fail(errorf("json: cannot unmarshal {} into change", v.type_name()));
  if (auto s = readString(v, "program", c.program); !s) return fail(s.error());
  auto args = stringList(v, "args");
  if (!args) return fail(args.error());
  c.args = *args;
  if (auto s = readString(v, "undo_program", c.undoProgram); !s) return fail(s.error());
  auto undo = stringList(v, "undo_args");
  if (!undo) return fail(undo.error());
  c.undoArgs = *undo;
  if (auto s = readString(v, "input", c.input); !s) return fail(s.error());
  if (auto s = readBool(v, "done", c.done); !s) return fail(s.error());
  if (auto s = readString(v, "guard_cidr", c.guardCidr); !s) return fail(s.error());
  if (auto s = readBool(v, "service_dns", c.serviceDns); !s) return fail(s.error());
  return c;
}

bool containsAll(const std::string& text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

// On failure the error carries the journal as far as it was decoded. If the third of five entries
// is malformed, that journal holds the first two; saving it would remove the other three from the
// file.
std::expected<Journal, JournalLoadError> LoadJournal(const std::string& path) {
  Journal j{path, {}};
  auto data = readFile(path);
  if (!data) {
    // No other read error may pass for an empty journal, because that would look as if there were
    // nothing to undo.
    if (data.error().is("not_found")) return j;
    return std::unexpected(JournalLoadError{data.error(), j});
  }
  auto parsed = parseJson(*data);
  if (!parsed) return std::unexpected(JournalLoadError{parsed.error(), j});
  if (parsed->is_null()) return j;
  if (!parsed->is_object()) {
    return std::unexpected(JournalLoadError{errorf("json: cannot unmarshal {} into journal", parsed->type_name()), j});
  }
  auto it = parsed->find("changes");
  if (it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) {
      return std::unexpected(
          JournalLoadError{errorf("json: cannot unmarshal {} into field changes", it->type_name()), j});
    }
    for (auto& cv : *it) {
      auto c = decodeChange(cv);
      if (!c) return std::unexpected(JournalLoadError{c.error(), j});
      j.changes.push_back(std::move(*c));
    }
  }
  return j;
}

// Both argument lists are written even when empty, while optional members appear only when set.
// The reader fills the gaps with the defaults, so a loaded journal equals the one that was saved.
std::string journalText(const Journal& journal) {
  OrderedJson changes = OrderedJson::array();
  for (auto& c : journal.changes) {
    OrderedJson o = OrderedJson::object();
    o["program"] = c.program;
    o["args"] = c.args;
    o["undo_program"] = c.undoProgram;
    o["undo_args"] = c.undoArgs;
    if (!c.input.empty()) o["input"] = c.input;
    o["done"] = c.done;
    if (!c.guardCidr.empty()) o["guard_cidr"] = c.guardCidr;
    if (c.serviceDns) o["service_dns"] = true;
    changes.push_back(std::move(o));
  }
  OrderedJson root = OrderedJson::object();
  root["changes"] = std::move(changes);
  return jsonIndent(root);
}

Status save(const Journal& journal) {
  return writeFileAtomic(journal.path, journalText(journal), 0600);
}

// The message is lowered first, so the texts to look for must be in lower case. The last two cases
// need the cmdlet name as well, so the same message from another cmdlet stays a failure.
bool alreadyReverted(const Error& err) {
  std::string t = toLower(err.message());
  return t.find("cmdletizationquery_notfound") != std::string::npos ||
         containsAll(t, {"no matching msft_netroute objects found", "remove-netroute"}) ||
         containsAll(t, {"no matching msft_netipaddress objects found", "remove-netipaddress"});
}

// Goes on after a failed undo and returns the failures joined at the end. A change with done unset
// is undone too, as the flag counts only for guards. Guards held back on request are not failures,
// so the result can be success with entries left.
Status revert(Journal& journal, const Executor& executor, bool keepGuards) {
  std::vector<Change> kept;  // in reverse order while walking
  std::vector<Error> failures;
  for (auto it = journal.changes.rbegin(); it != journal.changes.rend(); ++it) {
    const Change& c = *it;
    if (keepGuards && !c.guardCidr.empty() && c.done) {
      kept.push_back(c);
      continue;
    }
    if (c.undoProgram.empty()) continue;
    // Works on a copy, so a change that stays in the journal keeps its original arguments and the
    // next attempt does not append the exit twice.
    std::vector<std::string> args = c.undoArgs;
    if (toLower(c.undoProgram) == "powershell.exe") {
      // A script that ran to its end exits with success even if its last command set an
      // error status.
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        // The loop bound guarantees that a script follows the switch. For example {"-Command",
        // "Remove-X"} runs as "Remove-X; exit 0".
        if (toLower(args[i]) == "-command") {
          args[i + 1] += "; exit 0";
          break;
        }
      }
    }
    if (auto s = executor(c.undoProgram, args, ""); !s && !alreadyReverted(s.error())) {
      kept.push_back(c);
      failures.push_back(s.error());
    }
  }
  // Reading the list backwards restores the original order: from A, B, C with A and C kept, it
  // holds C, A and the journal gets A, C.
  journal.changes.assign(kept.rbegin(), kept.rend());
  if (!journal.changes.empty()) {
    (void)save(journal);
  } else {
    (void)removeFile(journal.path);
  }
  if (failures.empty()) return {};
  return fail(joinErrors(failures));
}

Status Execute(const std::string& program, const std::vector<std::string>& args, const std::string& input,
               const ToolRunner& runner) {
  if (program == "@forwarding") return forwarding(args, runner);
  ToolOutcome o = runner(program, args, input);
  if (!o.failure) return {};
  bool deletion = false;
  // Only an exact "del" or "delete" argument earns the tolerance below, so an "add" that ends in
  // "No such process" is still an error.
  for (auto& a : args) deletion = deletion || a == "del" || a == "delete";
  if (deletion) {
    for (const char* gone : {"Cannot find device", "No such process", "Cannot assign requested address", "not in table"}) {
      if (o.output.find(gone) != std::string::npos) return {};
    }
  }
  return fail(toolError(program, o));
}

}  // namespace vdft::privnet
