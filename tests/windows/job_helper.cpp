// A helper of the Windows main job (scripts/windows-main-job.sh), in two roles:
// - copied under the name of a system program (rundll32.exe, mode.exe, cmd.exe) into the
//   folder a user runs vdft from, it stands for a planted program: when anything starts it,
//   it leaves "<name>.ran" beside itself and exits 99;
// - "--hold-across-save <file> <stop-file>" opens the file the way the C runtime does (no
//   delete sharing), which keeps any rename from replacing it, and creates "<stop-file>.held".
//   It lets go once a save stands at its rename: the save's "<file>.tmp" has been seen
//   written and closed (nobody had it open) and has stayed in place for 200 ms since. A save
//   that does not wait for a busy file has given up by then and removed its ".tmp", so the
//   helper never lets go and the save has failed; one that waits succeeds once let go.
//   Exits 0 when it held the file up to such a save, 1 when the stop file came first or
//   after two minutes.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring widen(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

// Whether the file exists and nobody has it open: opened with no sharing at all.
bool closedByAll(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

int holdAcrossSave(const std::wstring& path, const std::wstring& stop) {
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::printf("cannot open the file: error %lu\n", GetLastError());
    return 1;
  }
  HANDLE mark = CreateFileW((stop + L".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
  const std::wstring tmp = path + L".tmp";
  const ULONGLONG until = GetTickCount64() + 120000;
  // When the ".tmp" was first seen closed; 0 while it is not there. After that sighting only
  // its presence is watched, which opens nothing that could stand in the save's way.
  ULONGLONG closedAt = 0;
  bool standing = false;
  while (GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < until) {
    const ULONGLONG now = GetTickCount64();
    if (GetFileAttributesW(tmp.c_str()) == INVALID_FILE_ATTRIBUTES) {
      closedAt = 0;
    } else if (closedAt == 0) {
      if (closedByAll(tmp)) closedAt = now;
    } else if (now - closedAt >= 200) {
      standing = true;
      break;
    }
    Sleep(10);
  }
  CloseHandle(held);
  if (!standing) {
    std::printf("no save stood at its rename while the file was held\n");
    return 1;
  }
  std::printf("held the file while a save stood at its rename\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--hold-across-save") return holdAcrossSave(widen(argv[2]), widen(argv[3]));
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 98;
  std::wstring mark = std::wstring(self, n) + L".ran";
  HANDLE h = CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return 99;
}
