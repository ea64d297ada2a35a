// The Linux process port for real: signals, files, FIFOs and argument text.
#include "platform/linux/linux_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/linux/posix_output.h"

namespace loopcap::linux_audio {
namespace {

std::atomic<int> g_control_calls{0};
bool CountControl(uint32_t type) {
  if (type == 0) g_control_calls.fetch_add(1);
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "loopcap-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(LinuxProcess, StopSignalsCallTheRoutineAndABrokenPipeIsAFailedWrite) {
  LinuxProcess process;
  ASSERT_TRUE(process.SetConsoleCtrlHandler(&CountControl));
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const int before = g_control_calls.load();
    ASSERT_EQ(raise(sig), 0);
    EXPECT_EQ(g_control_calls.load(), before + 1);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  PosixOutputPort output;
  const uint8_t byte = 1;
  uint32_t written = 0;
  EXPECT_EQ(output.WriteFile(static_cast<OutputHandle>(fds[1]), &byte, 1, &written),
            static_cast<uint32_t>(EPIPE));
  close(fds[1]);
}

TEST(LinuxProcess, FilesAreReplacedAndFifosWaitForTheirReader) {
  TempDir dir;
  LinuxProcess process(/*fifo_wait_ms=*/150);
  const std::string file = dir / "out.aud0";
  {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(fd, "old", 3), 3);
    close(fd);
  }
  const OutputHandle handle =
      process.CreateFileW(Utf8ToUtf16(file), CreateDisposition::kCreateAlways);
  ASSERT_NE(handle, kInvalidOutputHandle);
  process.CloseHandle(handle);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_EQ(process.CreateFileW(Utf8ToUtf16(dir / "missing/x"), CreateDisposition::kCreateAlways),
            kInvalidOutputHandle);
  EXPECT_EQ(process.CreateFileW(Utf8ToUtf16(dir / "absent"), CreateDisposition::kOpenExisting),
            kInvalidOutputHandle);

  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(process.CreateFileW(Utf8ToUtf16(fifo), CreateDisposition::kCreateAlways),
            kInvalidOutputHandle);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  // A reader that arrives during the wait gets the stream, and writes then block normally.
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int fd = open(fifo.c_str(), O_RDONLY);
    char buffer[16];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) received.append(buffer, n);
    close(fd);
  });
  const OutputHandle writer =
      process.CreateFileW(Utf8ToUtf16(fifo), CreateDisposition::kCreateAlways);
  ASSERT_NE(writer, kInvalidOutputHandle);
  EXPECT_EQ(fcntl(static_cast<int>(writer), F_GETFL) & O_NONBLOCK, 0);
  PosixOutputPort output;
  uint32_t written = 0;
  EXPECT_EQ(output.WriteFile(writer, reinterpret_cast<const uint8_t*>("AUD0"), 4, &written), 0u);
  process.CloseHandle(writer);
  reader.join();
  EXPECT_EQ(received, "AUD0");
}

// With standard input closed the output file can get descriptor 0: it is a descriptor like
// any other, written and closed by its owner.
TEST(LinuxProcess, AnOutputFileOpenedAsDescriptorZeroIsUsed) {
  TempDir dir;
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(close(STDIN_FILENO), 0);
  LinuxProcess process(/*fifo_wait_ms=*/0);
  const std::string file = dir / "out.aud0";
  const OutputHandle handle =
      process.CreateFileW(Utf8ToUtf16(file), CreateDisposition::kCreateAlways);
  const bool got_zero = handle == 0;
  PosixOutputPort output;
  uint32_t written = 0;
  const uint32_t status =
      handle == kInvalidOutputHandle
          ? 1u
          : output.WriteFile(handle, reinterpret_cast<const uint8_t*>("AUD0"), 4, &written);
  if (handle != kInvalidOutputHandle) process.CloseHandle(handle);
  ASSERT_EQ(dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
  close(saved_stdin);
  EXPECT_TRUE(got_zero);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(std::filesystem::file_size(file), 4u);
}

TEST(LinuxProcess, ArgumentTextRoundTripsAndInvalidSequencesBecomeReplacementCharacters) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"--output-path", u"--output-path"},
      {"/tmp/caf\xC3\xA9", u"/tmp/caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9D\x84\x9E", u"\U0001D11E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
  EXPECT_EQ(Utf8ToUtf16("a\xFF"
                        "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");                      // cut short
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");            // overlong
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // a surrogate
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace loopcap::linux_audio
