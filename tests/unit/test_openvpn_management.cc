// OpenVPN's management socket, with real processes as its peers (support/management_peer.c):
// only the process the engine started, or one that process started, running as the superuser or
// as the user, is taken; anybody else is closed at once and hears nothing; every exchange has a
// time limit; and once OpenVPN is taken, or the socket is closed, nobody can connect any more.

#include "platform/openvpn_management.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/spawn.h"
#include "async/timeout.h"
#include "models/errors.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/watched_program.h"

namespace zolvo {
namespace {

using namespace std::chrono_literals;

using Peer = test::WatchedProgram;

// How a wait for the management connection ended.
struct Outcome {
  bool done = false;
  std::string failure;  // empty when accepted
};

async::Task<void> _accept(OpenVpnManagement* management, int pid, std::chrono::milliseconds limit,
                          std::shared_ptr<Outcome> outcome) {
  try {
    co_await management->accept(pid, limit);
  } catch (const async::TimeoutError&) {
    outcome->failure = "timeout";
  } catch (const std::exception& e) {
    outcome->failure = e.what();
  }
  outcome->done = true;
}

class ManagementSocket : public testing::Test {
 protected:
  std::vector<std::string> peer(const std::string& mode) const {
    return {MANAGEMENT_PEER, socket, mode};
  }
  // Starts waiting for the peer `pid`, as the engine does when it has started OpenVPN.
  std::shared_ptr<Outcome> accept(OpenVpnManagement& management, int pid,
                                  std::chrono::milliseconds limit = 20s) {
    auto outcome = std::make_shared<Outcome>();
    async::spawn(_accept(&management, pid, limit, outcome), "accepting");
    return outcome;
  }
  bool socketExists() const { return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS); }

  test::TempDir dir;
  std::string socket = dir.file("openvpn.sock");
};

TEST_F(ManagementSocket, TakesTheStartedProcessAndNobodyAfterIt) {
  OpenVpnManagement management(socket);
  Peer openvpn(peer("openvpn"));
  auto accepted = accept(management, openvpn.pid());
  ASSERT_TRUE(openvpn.says("connected")) << openvpn.output();
  ASSERT_TRUE(test::runLoopUntil([&] { return accepted->done; }));
  EXPECT_EQ(accepted->failure, "");
  EXPECT_EQ(test::runTask(management.state(5s)), "CONNECTED");
  EXPECT_TRUE(openvpn.heard("got: state"));
  // Taken: the socket is gone, so a later peer has nothing to connect to.
  EXPECT_FALSE(socketExists());
  Peer late(peer("openvpn"));
  EXPECT_TRUE(late.says("refused: No such file or directory")) << late.output();

  test::runTask(management.stop(5s));
  EXPECT_TRUE(openvpn.says("got: signal SIGTERM")) << openvpn.output();
  EXPECT_TRUE(openvpn.says("closed")) << openvpn.output();
}

TEST_F(ManagementSocket, TakesAProcessThatTheStartedOneStarted) {
  OpenVpnManagement management(socket);
  // pkexec and OpenVPN are one process; a tracer or a wrapper runs OpenVPN as its child.
  Peer wrapper(
      {"/bin/sh", "-c", "\"$0\" \"$1\" \"$2\"; exit 0", MANAGEMENT_PEER, socket, "openvpn"});
  auto accepted = accept(management, wrapper.pid());
  ASSERT_TRUE(test::runLoopUntil([&] { return accepted->done; }, 20s)) << wrapper.output();
  EXPECT_EQ(accepted->failure, "");
  EXPECT_EQ(test::runTask(management.state(5s)), "CONNECTED");
}

TEST_F(ManagementSocket, AnotherProcessOfTheUserIsClosedAndHearsNothing) {
  OpenVpnManagement management(socket);
  // The OpenVPN the engine started, which connects only once it is told to.
  const std::string go = dir.file("go");
  Peer openvpn({"/bin/sh", "-c",
                "while [ ! -e \"$0\" ]; do sleep 0.05; done; exec \"$1\" \"$2\" \"$3\"", go,
                MANAGEMENT_PEER, socket, "openvpn"});
  auto accepted = accept(management, openvpn.pid());
  Peer impostor(peer("openvpn"));
  EXPECT_TRUE(impostor.says("closed")) << impostor.output();
  EXPECT_FALSE(accepted->done);

  g_file_set_contents(go.c_str(), "", 0, nullptr);
  ASSERT_TRUE(test::runLoopUntil([&] { return accepted->done; }, 20s)) << openvpn.output();
  EXPECT_EQ(accepted->failure, "");
  EXPECT_EQ(test::runTask(management.state(5s)), "CONNECTED");
  test::runTask(management.stop(5s));
  EXPECT_TRUE(openvpn.says("got: signal SIGTERM")) << openvpn.output();
  // The impostor was asked nothing and told nothing.
  for (const char* line : {"got: state", "got: signal SIGTERM"}) {
    EXPECT_FALSE(impostor.heard(line)) << impostor.output();
  }
}

TEST_F(ManagementSocket, AnotherUserIsClosedEvenAsTheStartedProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  gchar* setpriv = g_find_program_in_path("setpriv");
  const std::string setprivPath = setpriv ? setpriv : "";
  g_free(setpriv);
  if (setprivPath.empty()) GTEST_SKIP() << "setpriv is not installed";
  OpenVpnManagement management(socket);
  // As if the user's directory and the socket were open to all.
  chmod(dir.path().c_str(), 0755);
  chmod(socket.c_str(), 0666);
  // setpriv runs the peer in its own place, so the process id is the one started.
  Peer stranger({setprivPath, "--reuid=65534", "--regid=65534", "--clear-groups", MANAGEMENT_PEER,
                 socket, "openvpn"});
  auto accepted = accept(management, stranger.pid(), 2s);
  EXPECT_TRUE(stranger.says("closed")) << stranger.output();
  ASSERT_TRUE(test::runLoopUntil([&] { return accepted->done; }));
  EXPECT_EQ(accepted->failure, "timeout");
  EXPECT_FALSE(stranger.heard("got: state"));
}

TEST_F(ManagementSocket, ASilentPeerCannotHoldAnExchange) {
  OpenVpnManagement management(socket);
  Peer silent(peer("silent"));
  auto accepted = accept(management, silent.pid());
  ASSERT_TRUE(test::runLoopUntil([&] { return accepted->done; }, 20s)) << silent.output();
  EXPECT_THROW(test::runTask(management.state(300ms)), async::TimeoutError);
  // Stopping does not wait for an answer; closing ends OpenVPN all the same.
  test::runTask(management.stop(300ms));
  EXPECT_TRUE(silent.says("closed")) << silent.output();
  EXPECT_THROW(test::runTask(management.state(300ms)), AppException);
}

TEST_F(ManagementSocket, NoPeerMeansTheWaitEndsInTime) {
  OpenVpnManagement management(socket);
  auto accepted = accept(management, 1, 300ms);
  ASSERT_TRUE(test::runLoopUntil([&] { return accepted->done; }));
  EXPECT_EQ(accepted->failure, "timeout");
  EXPECT_THROW(test::runTask(management.state(300ms)), AppException);
}

TEST_F(ManagementSocket, APasswordRequestReachesItsHandler) {
  OpenVpnManagement management(socket);
  std::optional<std::string> request;
  management.onPasswordRequest([&](const std::string& text) { request = text; });
  Peer openvpn(peer("password"));
  accept(management, openvpn.pid());
  ASSERT_TRUE(test::runLoopUntil([&] { return request.has_value(); }, 20s)) << openvpn.output();
  EXPECT_EQ(*request, "Need 'Auth' username/password");
  // Notices are no answers: the state still comes.
  EXPECT_EQ(test::runTask(management.state(5s)), "CONNECTED");
}

TEST_F(ManagementSocket, ClosingEndsTheWaitAndRemovesTheSocket) {
  OpenVpnManagement management(socket);
  EXPECT_TRUE(socketExists());
  struct stat file {};
  ASSERT_EQ(stat(socket.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  auto accepted = accept(management, 1);
  management.close();
  ASSERT_TRUE(test::runLoopUntil([&] { return accepted->done; }));
  EXPECT_EQ(accepted->failure, "Exception: управление OpenVPN закрыто");
  EXPECT_FALSE(socketExists());
  Peer late(peer("openvpn"));
  EXPECT_TRUE(late.says("refused: No such file or directory")) << late.output();
}

TEST_F(ManagementSocket, ASocketFileLeftByACrashIsReplacedAndOnlyItsOwnIsRemoved) {
  {
    OpenVpnManagement crashed(socket);
    // What a crash leaves: the file, without its listener.
    std::rename(socket.c_str(), dir.file("left").c_str());
  }
  std::rename(dir.file("left").c_str(), socket.c_str());
  auto management = std::make_unique<OpenVpnManagement>(socket);
  Peer openvpn(peer("openvpn"));
  auto accepted = accept(*management, openvpn.pid());
  ASSERT_TRUE(test::runLoopUntil([&] { return accepted->done; }, 20s)) << openvpn.output();
  EXPECT_EQ(accepted->failure, "");

  // A listener that goes late leaves the next one's socket where it is.
  auto earlier = std::make_unique<OpenVpnManagement>(socket);
  OpenVpnManagement next(socket);
  earlier.reset();
  EXPECT_TRUE(socketExists());
}

TEST_F(ManagementSocket, APathTooLongForASocketIsRefused) {
  EXPECT_THROW(OpenVpnManagement(dir.file(std::string(120, 's'))), AppException);
}

}  // namespace
}  // namespace zolvo
