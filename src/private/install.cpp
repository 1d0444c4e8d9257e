/*
 * Installs, updates, repairs and removes the private service in the directory given by InstallEnv.
 * Bundle files are verified before anything in the installation changes, and the service is
 * stopped before an update replaces its files. An update keeps the old bytes in memory and puts
 * them back if a replacement or the start fails. Most entry points use the service configuration
 * file to decide whether an installation exists. Repair and uninstall also walk the network
 * journals to revert recorded changes.
 */
#include "private/install.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "private/fsutil.hpp"
#include "private/identity_store.hpp"

namespace vdft::privnet {

namespace {

// Joined errors read one per line, in the order given.
Error joined(std::vector<Error> errs) { return joinErrors(errs); }

bool isMissing(const Error& e) { return e.is("not_found"); }

// The file type is tested before the error code because a missing path may set both. Other errors
// are reported, so a denied access is not mistaken for absence.
Result<bool> exists(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(std::filesystem::u8path(path), ec);
  if (st.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return fail(systemError("stat " + path, ec.value()));
  return true;
}

Result<ServiceConfig> readConfig(const InstallEnv& env) {
  auto text = readFile(joinPath(env.dir, kServiceConfigFile));
  if (!text) return fail(text.error());
  auto cfg = decodeServiceConfig(*text);
  if (!cfg) return fail(cfg.error());
  // A configuration written for another directory or endpoint must not steer a repair of this one.
  if (cfg->dir != env.dir || cfg->endpoint != env.endpoint) {
    return fail("protected service configuration does not match this installation");
  }
  return cfg;
}

// A recovery or loss is announced only when the load succeeds; on failure just the error is passed
// on.
Status loadAndAnnounceIdentity(const std::string& dir) {
  auto loaded = loadIdentity(dir);
  if (!loaded) return fail(loaded.error().error);
  announceIdentityRecovery(loaded->recovered, loaded->lost, loaded->preservedPath);
  return {};
}

// Reverts every journal in name order; the first failure ends the walk.
Status revertJournals(const InstallEnv& env, bool keepGuards) {
  auto names = listMatching(env.dir, "network-", ".json");
  if (!names) return fail(names.error());
  for (auto& n : *names) {
    auto j = LoadJournal(joinPath(env.dir, n));
    if (!j) return fail(j.error().error);
    if (auto s = revert(*j, env.executor, keepGuards); !s) return s;
  }
  return {};
}

}  // namespace

// Writes the new content beside the target, moves the current file aside, then moves the new one
// in. Leftovers of an earlier run are cleared first.
Status replaceFile(const std::string& path, std::string_view bytes) {
  const std::string fresh = path + ".new", old = path + ".old";
  (void)removeFile(fresh);
  (void)removeFile(old);
  // Done before the current file is touched, so a full disk leaves it as it was.
  if (auto s = writeFile(fresh, bytes, 0700); !s) return s;
  bool movedAside = false;
  auto present = exists(path);
  if (!present) {
    (void)removeFile(fresh);
    return fail(present.error());
  }
  if (*present) {
    if (auto r = renameFile(path, old); !r) {
      (void)removeFile(fresh);
      return r;
    }
    movedAside = true;
  }
  if (auto r = renameFile(fresh, path); !r) {
    // Puts the previous file back. The error returned is still the one from the failed move.
    if (movedAside) (void)renameFile(old, path);
    (void)removeFile(fresh);
    return r;
  }
  (void)removeFile(old);
  return {};
}

// Stops the service, collects the old contents, replaces the files and starts again. From the
// first replacement on, any failure goes through rollback.
Status updateServiceFiles(const std::string& dir, const VerifiedFiles& files, const std::function<Status()>& stop,
                          const std::function<Status()>& start) {
  if (auto s = stop(); !s) return s;
  // Holds only files that existed before. A name missing from this map tells rollback to remove
  // the file instead of restoring it.
  std::map<std::string, std::string> backups;
  for (auto& [name, bytes] : files) {
    auto old = readFile(joinPath(dir, name));
    if (old) {
      backups[name] = std::move(*old);
    } else if (!isMissing(old.error())) {
      // No file has been replaced at this point, so starting the service again is enough.
      std::vector<Error> errs{old.error()};
      if (auto st = start(); !st) errs.push_back(st.error());
      return fail(joined(errs));
    }
  }
  // Returns the cause even when everything was restored, so the caller learns that the update did
  // not happen. For example, if "a" existed, "b" is new and "b" fails, "a" gets its old bytes back
  // and "b" is removed.
  auto rollback = [&](const Error& cause) -> Status {
    // A failed start may have left the service partly running, so it is stopped again before its
    // files are restored.
    if (auto s = stop(); !s) return fail(joined({cause, Error::wrap("stop failed update before rollback", s.error())}));
    std::vector<Error> failures;
    for (auto& [name, bytes] : files) {
      std::string path = joinPath(dir, name);
      Status s = backups.contains(name) ? replaceFile(path, backups[name]) : removeFile(path);
      if (!s) failures.push_back(s.error());
    }
    // With a file left unrestored the set may be mixed, so the service is not started.
    if (!failures.empty()) return fail(joined({cause, Error::wrap("restore previous private service", joined(failures))}));
    if (auto s = start(); !s) return fail(joined({cause, s.error()}));
    return fail(cause);
  };
  for (auto& [name, bytes] : files) {
    if (auto s = replaceFile(joinPath(dir, name), bytes); !s) return rollback(s.error());
  }
  if (auto s = start(); !s) return rollback(s.error());
  return {};
}

// The service starts only after its configuration is written and the driver file has passed
// verifyDriver.
Status Install(const InstallEnv& env, const std::string& bundleDir, const std::string& controller,
               const std::string& apiUrl, const std::string& secondaryApiUrl, bool allowDevelopment) {
  auto files = env.verify(bundleDir, allowDevelopment);
  if (!files) return fail(files.error());
  if (auto s = mkdirAll(env.dir, 0700); !s) return fail(Error::wrap("install requires administrator privileges", s.error()));
  // Restricted before the first file is written, and once more after the configuration is in
  // place.
  if (auto s = env.restrictDir(env.dir); !s) return s;
  auto present = exists(joinPath(env.dir, kServiceExe));
  if (!present) return fail(present.error());
  // The executable marks an existing installation here; replacing it needs the stop and rollback
  // that Update provides.
  if (*present) return fail("service already installed; use the verified update workflow");
  if (auto s = writeFile(joinPath(env.dir, kServiceExe), files->at(kServiceExe), 0700); !s) return s;
  if (files->contains(kManifestFile)) {
    if (auto s = writeFile(joinPath(env.dir, kManifestFile), files->at(kManifestFile), 0600); !s) return s;
  }
  ServiceConfig cfg{env.dir, env.endpoint, controller, apiUrl, secondaryApiUrl};
  if (auto s = writeFile(joinPath(env.dir, kServiceConfigFile), encodeServiceConfig(cfg), 0600); !s) return s;
  if (auto s = env.restrictDir(env.dir); !s) return s;
  std::string dll = joinPath(env.dir, kWintunDll);
  if (auto s = writeFile(dll, files->at(kWintunDll), 0600); !s) return s;
  if (auto s = env.verifyDriver(dll); !s) return s;
  return env.service->start();
}

// Checks the bundle, the release order and the driver while the installed service is still
// untouched, then hands over to updateServiceFiles.
Status Update(const InstallEnv& env, const std::string& bundleDir, bool allowDevelopment) {
  auto files = env.verify(bundleDir, allowDevelopment);
  if (!files) return fail(files.error());
  auto present = exists(joinPath(env.dir, kServiceConfigFile));
  if (!present) return fail(present.error());
  if (!*present) return fail("install the private service before updating");
  if (files->contains(kManifestFile)) {
    auto installed = readFile(joinPath(env.dir, kManifestFile));
    // Stays empty when no manifest is installed; checkUpdateSequence then receives an empty text
    // as the installed side.
    std::string installedText;
    if (installed) {
      installedText = *installed;
    } else if (!isMissing(installed.error())) {
      return fail(installed.error());
    }
    if (!allowDevelopment) {
      if (auto s = checkUpdateSequence(installedText, files->at(kManifestFile)); !s) return s;
    }
  }
  std::string staged = joinPath(env.dir, kWintunUpdateDll);
  // Its destructor deletes the staged driver on every way out, including early errors and a
  // successful update.
  struct Remove {
    std::string path;
    ~Remove() { (void)removeFile(path); }
  } removeStaged{staged};
  if (auto s = writeFile(staged, files->at(kWintunDll), 0600); !s) return s;
  // A driver that fails here ends the update before the service is stopped.
  if (auto s = env.verifyDriver(staged); !s) return s;
  return updateServiceFiles(env.dir, *files, [&] { return env.service->stop(); }, [&] { return env.service->start(); });
}

// Can be run repeatedly: the first run installs and later ones update.
Status Bootstrap(const InstallEnv& env, const std::string& bundleDir, const std::string& controller,
                 const std::string& apiUrl, const std::string& secondaryApiUrl, bool allowDevelopment) {
  auto present = exists(joinPath(env.dir, kServiceConfigFile));
  if (!present) return fail(present.error());
  if (!*present) return Install(env, bundleDir, controller, apiUrl, secondaryApiUrl, allowDevelopment);
  auto s = Update(env, bundleDir, allowDevelopment);
  // When the bundle is refused as a rollback, the installed version is kept and repaired. The case
  // is recognized by this text in the error message, so the wording must match.
  if (!s && s.error().message().find("release_rollback_rejected") != std::string::npos) return Repair(env);
  return s;
}

// Does nothing without an installation. Otherwise it stops the service before the identity files
// are read and perhaps rewritten, and does not start it again.
Status RecoverInstalledIdentity(const InstallEnv& env) {
  auto present = exists(joinPath(env.dir, kServiceConfigFile));
  if (!present) return fail(present.error());
  if (!*present) return {};
  if (auto cfg = readConfig(env); !cfg) return fail(cfg.error());
  if (auto s = env.service->stop(); !s) return s;
  return loadAndAnnounceIdentity(env.dir);
}

// Stops the service, recovers the identity, reverts the journals with keepGuards set and starts
// again.
Status Repair(const InstallEnv& env) {
  if (auto cfg = readConfig(env); !cfg) return fail(cfg.error());
  if (auto s = env.service->stop(); !s) return s;
  if (auto s = loadAndAnnounceIdentity(env.dir); !s) return s;
  // The result is held back so that the start is attempted even if a journal could not be
  // reverted; if both fail, both errors are returned.
  Status result = revertJournals(env, true);
  if (auto s = env.service->start(); !s) {
    if (!result) return fail(joined({result.error(), s.error()}));
    return s;
  }
  return result;
}

// Without purge the identity files remain, so a later installation can load the same enrollment.
Status Uninstall(const InstallEnv& env, bool purge) {
  auto present = exists(joinPath(env.dir, kServiceConfigFile));
  if (!present) return fail(present.error());
  if (!*present) return fail("private service is not installed");
  if (auto s = env.service->stop(); !s) return s;
  // Comes before the service and its files are removed. If a revert fails the configuration is
  // still there, and the uninstall can be run again.
  if (auto s = revertJournals(env, false); !s) return s;
  if (auto s = env.service->remove(); !s) return s;
  for (const char* name : {kServiceExe, kWintunDll, kServiceConfigFile, kManifestFile}) {
    if (auto s = removeFile(joinPath(env.dir, name)); !s) return s;
  }
  if (purge) return purgeIdentityFiles(env.dir);
  return {};
}

}  // namespace vdft::privnet
