// The gathered diagnostic output: lines gathered until the handler that made
// them ends or the hold on them is released, standard error text after the
// lines printed before it, and nothing lost at exit or abort. Both outputs go
// to one file here, as a reader of both would see them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "diag/line.h"
#include "diag/output.h"
#include "support/child_process.h"

namespace dravo::diag {
namespace {

// Standard output and standard error both appended to one file while it lives.
class BothOutputs {
 public:
  BothOutputs() : path_(testing::MakeTempDir() + "/both") {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    saved_stderr_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
    SetOutputFd(fd_);
  }
  ~BothOutputs() {
    SetOutputFd(1);
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    close(fd_);
  }
  std::string Text() const { return testing::ReadFile(path_); }

 private:
  std::string path_;
  int fd_ = -1;
  int saved_stderr_ = -1;
};

TEST(DiagOutput, GatheredLinesAndErrorTextKeepTheOrderTheyWereMadeIn) {
  BothOutputs both;
  GatherLines();
  Println("a");
  Println("b");
  EXPECT_EQ(both.Text(), "");  // held until the handler ends
  WriteError("error 1\n");
  Println("c");
  HandlerEnded();
  EXPECT_EQ(both.Text(), "a\nb\nerror 1\nc\n");
  {
    LinesHeld held;
    Println("d");
    HandlerEnded();  // held: not yet
    {
      LinesHeld nested;
      Println("e");
    }  // the outer hold is still taken
    EXPECT_EQ(both.Text(), "a\nb\nerror 1\nc\n");
    WriteError("error 2\n");  // error text is never held back behind lines
    Println("f");
  }  // the last hold's release writes
  EXPECT_EQ(both.Text(), "a\nb\nerror 1\nc\nd\ne\nerror 2\nf\n");
  Println("g");
  StopGatheringLines();
  Println("h");  // no longer gathered: written at once
  EXPECT_EQ(both.Text(), "a\nb\nerror 1\nc\nd\ne\nerror 2\nf\ng\nh\n");
}

TEST(DiagOutput, ABurstIsWrittenBeforeItGrowsLarge) {
  BothOutputs both;
  GatherLines();
  LinesHeld held;  // a hold does not keep a burst either
  const std::string line(99, 'x');
  for (int i = 0; i < 1000; i++) Println(line);  // 100 kB, no flush asked for
  const size_t written = both.Text().size();
  StopGatheringLines();
  EXPECT_GE(written, 64u * 1024);
  EXPECT_LT(written, 100'000u);
  EXPECT_EQ(both.Text().size(), 100'000u);
}

// The gathered lines of the last turn reach the file when the process ends
// by exit or by std::terminate (an escaped exception, an abort).
// A standard output inherited non-blocking answers EAGAIN while its reader
// is behind: the lines wait for it rather than being dropped.
TEST(DiagOutput, ANonBlockingOutputLosesNoLineWhileItsReaderIsBehind) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  const int capacity = fcntl(ends[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string line(99, 'x');
  const size_t lines = 4 * static_cast<size_t>(capacity) / 100;
  // A pipe holds whole pages; a short line goes into the last page only when
  // it fits there whole. Full: every page holds as many lines as fit.
  const long page = sysconf(_SC_PAGESIZE);
  const long full = capacity / page * (page / 100) * 100;
  std::string received;
  // The reader starts only once the pipe is full, so the writer meets EAGAIN
  // for certain; then it reads to the end.
  std::thread reader([&] {
    for (int waited = 0; waited < 10000; ++waited) {
      int queued = 0;
      if (ioctl(ends[0], FIONREAD, &queued) == 0 && queued >= full) break;
      usleep(1000);
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(ends[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  SetOutputFd(ends[1]);
  for (size_t i = 0; i < lines; ++i) WriteLine(line + "\n");
  SetOutputFd(1);
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(received.size(), lines * 100);
}

TEST(DiagOutputDeathTest, GatheredLinesAreWrittenAtExitAndAbort) {
  const std::string dir = testing::MakeTempDir();
  struct Case {
    const char* name;
    void (*end)();
  } cases[] = {
      {"exit", [] { std::exit(3); }},
      {"terminate", [] { std::terminate(); }},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    auto run = [&] {
      SetOutputFd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
      GatherLines();
      Println("last line of", c.name);
      c.end();
    };
    if (std::string(c.name) == "exit") {
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(3), "");
    } else {
      EXPECT_DEATH(run(), "");
    }
    EXPECT_EQ(testing::ReadFile(path), std::string("last line of ") + c.name + "\n") << c.name;
  }
}

}  // namespace
}  // namespace dravo::diag
