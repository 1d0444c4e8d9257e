// A helper of the Windows main job (scripts/windows-main-job.sh), in two roles:
// - copied under the name of a system program (rundll32.exe, mode.exe, cmd.exe) into the
//   folder a user runs vdft from, it stands for a planted program: when anything starts it,
//   it leaves "<name>.ran" beside itself and exits 99;
// - "--read-loop <file> <stop-file>" reads the file over and over, each time opening it the
//   way the C runtime does (no delete sharing), until the stop file appears (two minutes at
//   most); it creates "<stop-file>.reading" after its first read and prints how many reads
//   it made.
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

int readLoop(const wchar_t* path, const wchar_t* stop) {
  unsigned long reads = 0;
  const ULONGLONG until = GetTickCount64() + 120000;
  while (GetFileAttributesW(stop) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < until) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;  // between a replacement's steps, or refused
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
    }
    CloseHandle(h);
    if (++reads == 1) {
      HANDLE started = CreateFileW((std::wstring(stop) + L".reading").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      if (started != INVALID_HANDLE_VALUE) CloseHandle(started);
    }
  }
  std::printf("%lu reads\n", reads);
  return reads > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--read-loop") return readLoop(widen(argv[2]).c_str(), widen(argv[3]).c_str());
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 98;
  std::wstring mark = std::wstring(self, n) + L".ran";
  HANDLE h = CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return 99;
}
