// The kill switch as the state holds it: the user's two settings, the block's notice on the
// home screen, and its lifting at the user's word.
#include <glib.h>

#include "models/errors.h"
#include "services/app_state.h"

namespace zolvo {

namespace {

constexpr const char* kKillSwitchKey = "kill_switch";
constexpr const char* kAllowLanKey = "allow_lan";

std::string onOff(bool on) {
  return on ? "on" : "off";
}

std::string failureText(const std::exception& error) {
  if (const auto* app = dynamic_cast<const AppException*>(&error)) return app->message();
  return error.what();
}

}  // namespace

KillSwitchSettings AppState::killSwitch() const {
  return {.on = prefs.getString(kKillSwitchKey) != "off",
          .allowLan = prefs.getString(kAllowLanKey) == "on"};
}

async::Task<void> AppState::setKillSwitch(bool on) {
  prefs.setString(kKillSwitchKey, onOff(on));
  co_await prefs.persisted();
  try {
    co_await engine.changeBlock(killSwitch());
    if (!on) blockLeftBehind = false;
  } catch (const std::exception& e) {
    error = failureText(e);
  }
  notify();
}

async::Task<void> AppState::setAllowLan(bool allow) {
  prefs.setString(kAllowLanKey, onOff(allow));
  co_await prefs.persisted();
  if (engine.blockHeld()) {
    try {
      co_await engine.changeBlock(killSwitch());
    } catch (const std::exception& e) {
      error = failureText(e);
    }
  }
  notify();
}

async::Task<void> AppState::findLeftBlock() {
  bool found = false;
  try {
    found = co_await engine.blockInPlace();
  } catch (const std::exception& e) {
    g_message("kill switch not read: %s", e.what());
  }
  // A connect started meanwhile has taken the block over.
  if (!found || connectStarting || engine.status().state != VpnState::disconnected) co_return;
  blockLeftBehind = true;
  notify();
}

std::optional<std::string> AppState::blockNotice() const {
  if (!internetBlocked() || connectStarting) return std::nullopt;
  if (status.state != VpnState::disconnected && status.state != VpnState::error) {
    return std::nullopt;
  }
  if (blockLeftBehind) {
    return "Интернет заблокирован: VPN был прерван. Подключитесь снова или разблокируйте "
           "интернет.";
  }
  return "Интернет заблокирован, пока вы не отключитесь или не подключитесь снова.";
}

async::Task<void> AppState::liftBlock() {
  recovery.cancel();
  const VpnState tunnel = engine.status().state;
  if (tunnel != VpnState::disconnected) co_await engine.disconnect();
  co_await _liftHeldBlock();
  notify();
}

async::Task<void> AppState::_liftHeldBlock() {
  if (!engine.blockHeld()) co_return;
  try {
    co_await engine.liftBlock();
    blockLeftBehind = false;
  } catch (const std::exception& e) {
    error = failureText(e);
  }
}

}  // namespace zolvo
