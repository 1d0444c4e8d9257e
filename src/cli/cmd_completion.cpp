// The `completion` command: shell completion scripts for the command names, and for the
// settings keys after `vdft config get` and `vdft config set`.
#include "base/strings.hpp"
#include "cli/handlers.hpp"
#include "config/settings.hpp"

namespace vdft::cli {

namespace {

std::vector<std::string> settingKeyNames() {
  std::vector<std::string> keys;
  for (const auto& k : config::SettingKeys()) keys.push_back(k.Name);
  return keys;
}

std::string bashScript(const std::vector<std::string>& names) {
  return "# vdft bash completion\n"
         "_vdft() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         "    COMPREPLY=( $(compgen -W \"" + join(names, " ") + "\" -- \"$cur\") )\n"
         "  elif [ \"$COMP_CWORD\" -eq 3 ] && [ \"${COMP_WORDS[1]}\" = config ] && "
         "{ [ \"${COMP_WORDS[2]}\" = get ] || [ \"${COMP_WORDS[2]}\" = set ]; }; then\n"
         "    COMPREPLY=( $(compgen -W \"" + join(settingKeyNames(), " ") + "\" -- \"$cur\") )\n"
         "  fi\n"
         "}\n"
         "complete -F _vdft vdft\n";
}

std::string zshScript(const std::vector<std::string>& names) {
  // Works both from a file in $fpath (autoloaded as the function body) and when sourced.
  return "#compdef vdft\n"
         "# vdft zsh completion\n"
         "_vdft() {\n"
         "  local -a commands\n"
         "  commands=(" + join(names, " ") + ")\n"
         "  if (( CURRENT == 2 )); then\n"
         "    compadd -a commands\n"
         "  elif (( CURRENT == 4 )) && [[ $words[2] == config && ( $words[3] == get || $words[3] == set ) ]]; then\n"
         "    local -a keys\n"
         "    keys=(" + join(settingKeyNames(), " ") + ")\n"
         "    compadd -a keys\n"
         "  fi\n"
         "}\n"
         "if [ \"$funcstack[1]\" = \"_vdft\" ]; then\n"
         "  _vdft \"$@\"\n"
         "else\n"
         "  compdef _vdft vdft\n"
         "fi\n";
}

std::string fishScript() {
  std::string s = "# vdft fish completion\n";
  for (const auto& c : commands()) {
    std::string summary = commandSummary(c);
    std::string clean;
    for (char ch : summary)
      if (ch != '\'') clean.push_back(ch);
    s += "complete -c vdft -n '__fish_use_subcommand' -a '" + c.Name + "' -d '" + clean + "'\n";
  }
  // The key is the third word: `vdft config get|set <key>`.
  s += "complete -c vdft -f -n '__fish_seen_subcommand_from config; and __fish_seen_subcommand_from get set; and "
       "test (count (commandline -opc)) -eq 3' -a '" + join(settingKeyNames(), " ") + "'\n";
  return s;
}

std::string powershellScript(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back("'" + n + "'");
  return "# vdft PowerShell completion\n"
         "Register-ArgumentCompleter -Native -CommandName vdft -ScriptBlock {\n"
         "    param($wordToComplete, $commandAst, $cursorPosition)\n"
         "    $commands = @(" + join(quoted, ", ") + ")\n"
         "    $commands | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
         "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
         "    }\n"
         "}\n";
}

}  // namespace

Status runCompletion(const Args& args) {
  const std::string shell = args.empty() ? "" : toLower(args[0]);
  const std::vector<std::string> names = commandNames();
  if (shell == "bash") {
    out() << bashScript(names);
  } else if (shell == "zsh") {
    out() << zshScript(names);
  } else if (shell == "fish") {
    out() << fishScript();
  } else if (shell == "powershell" || shell == "pwsh") {
    out() << powershellScript(names);
  } else {
    return fail("specify a shell: bash, zsh, fish, or powershell");
  }
  return {};
}

}  // namespace vdft::cli
