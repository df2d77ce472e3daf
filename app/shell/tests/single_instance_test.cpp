// One program per data folder, over a real folder: the lock, the request to show the window, a
// folder whose program is ending, and one left behind by a program that died.
#include "app/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "storage/tests/test_support.hpp"

namespace zz::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SingleInstance, TheFirstClaimHoldsTheFolderAndALaterOneIsAskedToShowItsWindow) {
  storage::testing::TempDir dir;
  const fs::path data = dir.path() / "data" / "app";
  auto first = SingleInstance::claim(data);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value());
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_GE((*first)->listen_fd(), 0);

  auto second = SingleInstance::claim(data);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->has_value());

  // The first program's loop: it answers one request to show its window.
  std::atomic<int> shown{0};
  std::thread loop([&] {
    pollfd p{(*first)->listen_fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1 && (*first)->take_request()) ++shown;
  });
  auto claimed = claim_data_folder(data);
  loop.join();
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_FALSE(claimed->instance.has_value());
  EXPECT_EQ(claimed->refusal, already_running_text(data, true));
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(claimed->refusal,
            "Zov Zuvid is already running with the data folder " + data.string() +
                "; its window was brought to the front. A second program on the same folder was "
                "not started.");
}

// A program that has stopped listening is ending: a later start waits for its lock and then
// runs; a socket file left behind by a program that died is replaced.
TEST(SingleInstance, ALaterStartWaitsForAProgramThatIsEndingAndThenRuns) {
  storage::testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  auto first = SingleInstance::claim(data);
  ASSERT_TRUE(first.ok() && first->has_value());
  (*first)->stop_listening();
  EXPECT_FALSE(fs::exists(data / kInstanceSocketName));
  // The later start lets go of the lock file each time it finds the folder held: the first one
  // ends only once that has happened, so the start must wait for it.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (data / kInstanceLockName).c_str(), IN_CLOSE_WRITE), 0);
  std::atomic<bool> found_held{false};
  std::thread ending([&] {
    pollfd p{watch, POLLIN, 0};
    found_held = ::poll(&p, 1, 10000) == 1;
    first->reset();
  });
  auto claimed = claim_data_folder(data);
  ending.join();
  ::close(watch);
  EXPECT_TRUE(found_held) << "the later start never found the folder held";
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  ASSERT_TRUE(claimed->instance.has_value()) << claimed->refusal;
  EXPECT_GE(claimed->instance->listen_fd(), 0);
  claimed->instance.reset();

  // What a program killed outright leaves: the lock file and its socket file, no lock.
  { std::ofstream(data / kInstanceSocketName) << "stale"; }
  auto again = SingleInstance::claim(data);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_GE((*again)->listen_fd(), 0);
}

}  // namespace
}  // namespace zz::app::shell
