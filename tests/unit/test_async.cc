#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/completer.h"
#include "async/file.h"
#include "async/gio.h"
#include "async/listeners.h"
#include "async/loop.h"
#include "async/scope.h"
#include "async/spawn.h"
#include "async/stream.h"
#include "async/timeout.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <glib/gstdio.h>

using namespace std::chrono_literals;
using zolvo::async::Task;
namespace async = zolvo::async;
using zolvo::test::runLoopFor;
using zolvo::test::runLoopUntil;
using zolvo::test::runTask;

namespace {

Task<int> answerAfter(std::chrono::milliseconds delay, int value, std::vector<int>* trace) {
  co_await async::sleep(delay);
  trace->push_back(value);
  co_return value;
}

Task<int> failAfter(std::chrono::milliseconds delay) {
  co_await async::sleep(delay);
  throw std::runtime_error("boom");
}

// Counts live frames: destroying a waiting frame must run its locals' destructors.
struct FrameProbe {
  explicit FrameProbe(int* live) : live(live) { ++*live; }
  FrameProbe(const FrameProbe&) = delete;
  ~FrameProbe() { --*live; }
  int* live;
};

Task<void> sleepForever(int* live, bool* finished) {
  FrameProbe probe(live);
  co_await async::sleep(1h);
  *finished = true;
}

Task<void> nested(int* live, bool* finished) {
  FrameProbe probe(live);
  co_await sleepForever(live, finished);
}

// Stands for a screen: its member coroutine touches `this` after its wait, so a resume after
// the owner is gone is a use-after-free that ASan reports.
class Owner {
 public:
  explicit Owner(std::vector<std::string>* trace) : _trace(trace) {}
  void start(Task<void> operation) { scope.spawn(_waitThenNote(std::move(operation)), "owner"); }

  async::Scope scope;

 private:
  Task<void> _waitThenNote(Task<void> operation) {
    co_await std::move(operation);
    _trace->push_back(_name + " resumed");
  }

  std::vector<std::string>* _trace;
  std::string _name = "a name long enough to live on the heap";
};

}  // namespace

TEST(Task, ResultsAndSequentialOrder) {
  std::vector<int> trace;
  auto body = [](std::vector<int>* trace) -> Task<int> {
    int a = co_await answerAfter(20ms, 1, trace);
    int b = co_await answerAfter(1ms, 2, trace);
    co_return a + b;
  };
  EXPECT_EQ(runTask(body(&trace)), 3);
  EXPECT_EQ(trace, (std::vector<int>{1, 2}));
}

TEST(Task, FailureCrossesAwaits) {
  auto outer = []() -> Task<std::string> {
    try {
      co_await failAfter(1ms);
    } catch (const std::runtime_error& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return "not caught";
  };
  EXPECT_EQ(runTask(outer()), "caught boom");
  EXPECT_THROW(runTask(failAfter(0ms)), std::runtime_error);
}

TEST(Task, LazyUntilAwaited) {
  std::vector<int> trace;
  {
    auto never = answerAfter(0ms, 7, &trace);
    runLoopFor(10ms);
  }
  EXPECT_TRUE(trace.empty());
}

TEST(Spawn, RunsToEndAndSwallowsFailure) {
  std::vector<int> trace;
  auto work = [](std::vector<int>* trace) -> Task<void> {
    co_await answerAfter(5ms, 1, trace);
    throw std::logic_error("logged, not thrown");
  };
  async::spawn(work(&trace), "test work");
  EXPECT_TRUE(trace.empty());  // runs up to its first wait, then returns
  EXPECT_TRUE(runLoopUntil([&] { return !trace.empty(); }));
  runLoopFor(5ms);
  EXPECT_EQ(trace, std::vector<int>{1});
}

TEST(Scope, WorkThatEndsLeavesTheScope) {
  std::vector<std::string> trace;
  Owner owner(&trace);
  owner.start([]() -> Task<void> { co_await async::sleep(1ms); }());
  owner.start([]() -> Task<void> {
    co_await async::sleep(1ms);
    throw std::runtime_error("logged, not thrown");
  }());
  owner.start([]() -> Task<void> { co_return; }());  // ends before start() returns
  EXPECT_EQ(owner.scope.running(), 2u);
  EXPECT_TRUE(runLoopUntil([&] { return owner.scope.running() == 0; }));
  // A failure ends the task before its owner's code after the wait.
  EXPECT_EQ(trace, (std::vector<std::string>(2, "a name long enough to live on the heap resumed")));
}

TEST(Scope, OwnerDestroyedMidAwaitIsNeverResumed) {
  zolvo::test::TempDir temp;
  const std::string big = temp.path() + "/big";
  runTask(async::replaceFile(big, std::string(8 << 20, 'x')));
  async::Completer<void> completer;
  int live = 0;
  bool finished = false;

  struct Case {
    const char* wait;
    std::function<Task<void>()> operation;
  };
  const std::vector<Case> cases = {
      {"sleep", [] { return []() -> Task<void> { co_await async::sleep(20ms); }(); }},
      {"nested tasks", [&] { return nested(&live, &finished); }},
      {"completer",
       [&] {
         return [](async::Completer<void> c) -> Task<void> { co_await c.wait(); }(completer);
       }},
      {"GIO read",
       [&] { return [](std::string path) -> Task<void> { co_await async::readFile(path); }(big); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    std::vector<std::string> trace;
    completer = {};
    auto owner = std::make_unique<Owner>(&trace);
    owner->start(c.operation());  // runs up to its first wait
    ASSERT_EQ(owner->scope.running(), 1u);
    owner.reset();
    EXPECT_EQ(live, 0);  // the frames and their locals are gone
    completer.complete();
    runLoopFor(60ms);  // the sleep's time and the read's callback pass
    EXPECT_TRUE(trace.empty());
    EXPECT_FALSE(finished);
  }
}

TEST(Scope, KeepRunningOutlivesTheOwner) {
  std::vector<std::string> trace;
  std::vector<int> done;
  auto owner = std::make_unique<Owner>(&trace);
  owner->start(async::keepRunning(
      [](std::vector<int>* done) -> Task<void> { co_await answerAfter(20ms, 1, done); }(&done),
      "kept operation"));
  owner->start(async::keepRunning([]() -> Task<void> { co_await failAfter(20ms); }(),
                                  "kept failing operation"));
  int progress = 0;
  auto report = owner->scope.guarded([&](int step) { progress += step; });
  report(1);
  owner.reset();
  report(2);  // the owner is gone: dropped
  EXPECT_EQ(progress, 1);
  EXPECT_TRUE(runLoopUntil([&] { return !done.empty(); }));
  runLoopFor(10ms);  // the failure is logged, nobody resumed
  EXPECT_EQ(done, std::vector<int>{1});
  EXPECT_TRUE(trace.empty());

  // While the owner lives, the result and the failure reach it.
  EXPECT_EQ(runTask(async::keepRunning(answerAfter(1ms, 7, &done), "kept")), 7);
  EXPECT_THROW(runTask(async::keepRunning(failAfter(1ms), "kept")), std::runtime_error);
}

TEST(Timeout, WithTimeoutAbandonsTheOperation) {
  int live = 0;
  bool finished = false;
  EXPECT_THROW(runTask(async::withTimeout(nested(&live, &finished), 10ms)), async::TimeoutError);
  EXPECT_EQ(live, 0);  // both frames destroyed, their timers gone
  EXPECT_FALSE(finished);
}

TEST(Timeout, WithTimeoutPassesResultAndFailure) {
  std::vector<int> trace;
  EXPECT_EQ(runTask(async::withTimeout(answerAfter(1ms, 5, &trace), 1s)), 5);
  EXPECT_THROW(runTask(async::withTimeout(failAfter(1ms), 1s)), std::runtime_error);
  auto immediate = []() -> Task<int> { co_return 9; };
  EXPECT_EQ(runTask(async::withTimeout(immediate(), 1s)), 9);
}

TEST(Timeout, WaitAtMostLeavesTheOperationRunning) {
  std::vector<int> trace;
  auto op = [](std::vector<int>* trace) -> Task<void> { co_await answerAfter(50ms, 1, trace); };
  EXPECT_FALSE(runTask(async::waitAtMost(op(&trace), 5ms, "slow op")));
  EXPECT_TRUE(trace.empty());
  EXPECT_TRUE(runLoopUntil([&] { return !trace.empty(); }));
  EXPECT_TRUE(runTask(async::waitAtMost(op(&trace), 1s, "fast op")));
  EXPECT_EQ(trace.size(), 2u);

  auto failing = []() -> Task<void> { co_await failAfter(1ms); };
  EXPECT_THROW(runTask(async::waitAtMost(failing(), 1s, "failing op")), std::runtime_error);
}

TEST(Timeout, DestroyingTheWaiterAbandonsTheInnerOperation) {
  int live = 0;
  bool finished = false;
  {
    auto waiting = async::withTimeout(nested(&live, &finished), 1h);
    auto outer = [](Task<void> inner) -> Task<void> { co_await std::move(inner); };
    auto started = async::withTimeout(outer(std::move(waiting)), 5ms);
    EXPECT_THROW(runTask(std::move(started)), async::TimeoutError);
  }
  EXPECT_EQ(live, 0);
}

TEST(Completer, WakesEveryWaiterOnALaterTurn) {
  async::Completer<int> completer;
  std::vector<int> seen;
  auto waiter = [](async::Completer<int> c, std::vector<int>* seen) -> Task<void> {
    seen->push_back(co_await c.wait());
  };
  async::spawn(waiter(completer, &seen), "first");
  async::spawn(waiter(completer, &seen), "second");
  completer.complete(4);
  completer.complete(5);  // ignored
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(runLoopUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<int>{4, 4}));
  // Completed before the wait: no suspension.
  EXPECT_EQ(
      runTask([](async::Completer<int> c) -> Task<int> { co_return co_await c.wait(); }(completer)),
      4);
}

TEST(Completer, FailureAndDestroyedWaiter) {
  async::Completer<void> completer;
  {
    auto abandoned = [](async::Completer<void> c) -> Task<void> { co_await c.wait(); };
    EXPECT_THROW(runTask(async::withTimeout(abandoned(completer), 5ms)), async::TimeoutError);
  }
  completer.fail(std::make_exception_ptr(std::runtime_error("gone")));
  runLoopFor(5ms);  // the destroyed waiter must not be resumed
  auto waiter = [](async::Completer<void> c) -> Task<void> { co_await c.wait(); };
  EXPECT_THROW(runTask(waiter(completer)), std::runtime_error);
}

TEST(BroadcastStream, DeliversLaterInOrderToListenersPresentAtAdd) {
  async::BroadcastStream<int> stream;
  stream.add(0);  // nobody listens: dropped
  std::vector<std::string> seen;
  auto first = stream.listen([&](int v) { seen.push_back("a" + std::to_string(v)); });
  auto second = stream.listen([&](int v) { seen.push_back("b" + std::to_string(v)); });
  stream.add(1);
  stream.add(2);
  EXPECT_TRUE(seen.empty());
  second.cancel();
  auto late = stream.listen([&](int v) { seen.push_back("c" + std::to_string(v)); });
  stream.add(3);
  EXPECT_TRUE(runLoopUntil([&] { return seen.size() == 4; }));
  runLoopFor(5ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "a3", "c3"}));
}

TEST(BroadcastStream, ListenerMayAddEvents) {
  async::BroadcastStream<int> stream;
  std::vector<int> seen;
  auto sub = stream.listen([&](int v) {
    seen.push_back(v);
    if (v < 3) stream.add(v + 1);
  });
  stream.add(1);
  EXPECT_TRUE(runLoopUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

// The screens and the tray come and go while notifications run: a listener removed in a round
// belongs to an owner that may be gone, and must not be called any more.
TEST(ListenerList, RemovalTakesEffectAtOnceAndAdditionsWaitForTheNextRound) {
  async::ListenerList listeners;
  std::string calls;
  std::optional<async::ListenerList::Id> added;
  auto owned = std::make_unique<std::string>("b");
  async::ListenerList::Id b = 0;
  async::ListenerList::Id self = 0;
  listeners.add([&] {
    calls += "a";
    // Removes b and destroys what b uses, as a screen going away would.
    listeners.remove(b);
    owned.reset();
    if (!added) added = listeners.add([&] { calls += "d"; });
  });
  b = listeners.add([&] { calls += *owned; });
  self = listeners.add([&] {
    calls += "c";
    listeners.remove(self);  // the running listener removes itself
  });
  listeners.notify();
  EXPECT_EQ(calls, "ac");
  listeners.notify();
  EXPECT_EQ(calls, "acad");
}

TEST(ListenerList, ANotificationFromAListenerRunsAFullRoundFirst) {
  async::ListenerList listeners;
  std::string calls;
  bool again = true;
  listeners.add([&] {
    calls += "a";
    if (std::exchange(again, false)) listeners.notify();
  });
  listeners.add([&] { calls += "b"; });
  listeners.notify();
  EXPECT_EQ(calls, "aabb");
}

class FileTest : public ::testing::Test {
 protected:
  zolvo::test::TempDir temp;
  const std::string dir = temp.path();
};

TEST_F(FileTest, ReplaceAndReadBack) {
  auto path = dir + "/data.json";
  runTask(async::replaceFile(path, "first"));
  runTask(async::replaceFile(path, std::string("second\0bytes", 12)));
  EXPECT_EQ(runTask(async::readFile(path)), std::string("second\0bytes", 12));
  GStatBuf info;
  ASSERT_EQ(g_stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileTest, MissingFileIsNotFound) {
  try {
    runTask(async::readFile(dir + "/absent"));
    FAIL() << "no error";
  } catch (const async::GioError& e) {
    EXPECT_TRUE(e.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  }
}

// A read abandoned mid-way is cancelled: its late callback resumes no destroyed frame (ASan
// would report it), and the reads after it see the whole file.
TEST_F(FileTest, AbandonedReadIsCancelledSafely) {
  auto path = dir + "/big";
  const std::string content(8 << 20, 'x');
  runTask(async::replaceFile(path, content));
  int finished = 0;
  for (int i = 0; i < 5; ++i) {
    auto read = [](std::string p, int* done) -> Task<void> {
      co_await async::readFile(p);
      ++*done;
    };
    EXPECT_THROW(runTask(async::withTimeout(read(path, &finished), 0ms)), async::TimeoutError);
  }
  runLoopFor(50ms);  // late callbacks arrive and find nobody to resume
  EXPECT_EQ(finished, 0) << "an abandoned read went on";
  EXPECT_EQ(runTask(async::readFile(path)), content);
}
