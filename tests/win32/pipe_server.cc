// A named-pipe server for the end-to-end tests: pipe_server.exe PIPE OUTFILE [DELAY_MS]
// Prints "started", waits DELAY_MS, creates PIPE ("listening"), accepts one client, copies
// everything it sends to OUTFILE until the client closes its end, then prints the byte count.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fputs("usage: pipe_server.exe PIPE OUTFILE [DELAY_MS]\n", stderr);
    return 2;
  }
  // A test times the delay from here, not from the start of its process, whose time is
  // Wine's and not the client's.
  std::fputs("started\n", stdout);
  std::fflush(stdout);
  if (argc > 3) Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
  const HANDLE pipe = CreateNamedPipeW(argv[1], PIPE_ACCESS_INBOUND,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536,
                                       65536, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "CreateNamedPipeW failed: %lu\n", GetLastError());
    return 1;
  }
  std::fputs("listening\n", stdout);
  std::fflush(stdout);
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
    std::fprintf(stderr, "ConnectNamedPipe failed: %lu\n", GetLastError());
    return 1;
  }
  const HANDLE out = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 1;
  unsigned long long total = 0;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    DWORD written = 0;
    WriteFile(out, buffer, got, &written, nullptr);
    total += got;
  }
  CloseHandle(out);
  CloseHandle(pipe);
  std::printf("received %llu\n", total);
  return 0;
}
