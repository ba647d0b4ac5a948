// CHsm: connecting, the credential request, reconnecting and the keep-alive thread.
#include "chsm.h"

#include "credsock/credsock.h"
#include "qelvocsp/csp_log.h"
#include "qelvocsp/text_field.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace qelvocsp {
// Opens, replaces and closes a single HSM session, with an optional background thread that probes
// it periodically. Connect fills the credential fields from the settings or through ShowDialog,
// and the private connect turns them into a login request and stores the resulting handle.
// Reconnect sets the old handle aside and takes the same path again. The recursive lock_ guards
// the session and credentials, while wake_mutex_ guards only the stop flag, so stopping the thread
// never waits for an HSM call just to raise the flag.
CHsm::CHsm(const CConfigBag &settings) : settings_(settings) {
  static const char *const kWho = "CHsm::CHsm";
  reconnect_ = settings.auto_reconnect != 0;
  keep_alive_ = settings.keep_alive != 0;
  if (!keep_alive_) {
    log_write(kLogDebug, "[%s] Keep Alive thread disabled.", kWho);
    return;
  }
  log_write(kLogDebug, "[%s] Keep Alive Event created.", kWho);
  try {
    keep_alive_thread_ = std::thread(&CHsm::keep_alive, this);
  } catch (const std::system_error &e) {
    // The thread object stays non-joinable here, so the connection works without probes and
    // stop_keep_alive returns at once.
    log_write(kLogError, "[%s] keep alive thread creation failed (%d)", kWho, e.code().value());
  }
}

CHsm::~CHsm() {
  // The thread must be joined before the session is closed, because its probe uses session_.
  stop_keep_alive();
  Disconnect();
  wipe_credentials();
}

void CHsm::stop_keep_alive() {
  if (!keep_alive_thread_.joinable()) return;
  log_write(kLogDebug, "[%s] keep-alive thread will be signaled\n", "CHsm::~CHsm");
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    // Set under wake_mutex_ so the change can't fall between the thread's check of the flag and
    // its wait, which would delay the join by a full period.
    stopping_ = true;
  }
  wake_.notify_all();
  keep_alive_thread_.join();
}

void CHsm::wipe_credentials() {
  explicit_bzero(user_, sizeof user_);
  explicit_bzero(password_, sizeof password_);
  explicit_bzero(otp_, sizeof otp_);
}

// The lock covers only the read; a later Reconnect moves the returned handle to retired_, where it
// stays open until Disconnect.
HSESSIONCTX CHsm::session() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return session_;
}

HSESSIONCTX CHsm::SwapSession(HSESSIONCTX session) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::swap(session, session_);
  return session;
}

int CHsm::Connect() {
  log_write(kLogDebug, "[%s] attempt on hsm...", "CHsm::Connect");
  std::lock_guard<std::recursive_mutex> lock(lock_);
  encrypted_ = settings_.enc_section != 0 ? 1 : 0;
  ask_credentials_ = settings_.show_dlg != 0;
  port_ = settings_.port;
  CopyText(host_, settings_.host);
  if (!ask_credentials_) {
    // Clearing the code makes connect() choose password mode.
    otp_[0] = '\0';
    CopyText(user_, settings_.usr);
    CopyText(password_, settings_.pwd);
  } else if (!ShowDialog()) {
    return kInvalidState;
  }
  return connect();
}

int CHsm::connect() {
  AUTH_DATA auth;
  std::memset(&auth, 0, sizeof auth);
  // The host field keeps its NUL: at most 127 characters.
  std::memcpy(auth.host, host_, strnlen(host_, sizeof auth.host - 1));
  auth.port = port_;
  // The first 16 bytes of user and password; a field they fill has no NUL.
  std::memcpy(auth.user, user_, strnlen(user_, sizeof auth.user));
  std::memcpy(auth.password, password_, strnlen(password_, sizeof auth.password));
  if (otp_[0] != '\0') {
    auth.sub_mode = AUTH_SUBMODE_OTP;
    // Only the pointer is stored, so otp_ must stay unchanged until DOpenSession returns.
    auth.secret = otp_;
    auth.secret_len = static_cast<uint32_t>(strnlen(otp_, sizeof otp_));
  } else {
    auth.sub_mode = AUTH_SUBMODE_PASSWORD;
  }
  HSESSIONCTX opened = nullptr;
  int rc = DOpenSession(&opened, AUTH_USER_PWD_EX, &auth, sizeof auth, encrypted_ ? ENCRYPTED_CONN : 0);
  explicit_bzero(&auth, sizeof auth);
  log_write(kLogDebug, "[%s] DOpenSession() Host: %s, User: %s, Port: %d, ret: %d", "CHsm::connect", host_, user_,
            port_, rc);
  if (rc == kPasswordExpired && opened != nullptr) {
    // Logged in with a password to change: the provider offers no change, so the session would only leak.
    DCloseSession(&opened, CLOSE_PHYSICALLY);
  }
  // A failed login leaves session_ as it was, which is null when Reconnect has just retired the
  // old one.
  if (rc == 0) session_ = opened;
  return rc;
}

bool CHsm::ShowDialog() {
  log_write(kLogDebug, "[%s] pwd dl required", "CHsm::ShowDialog");
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Wiping first means a cancelled prompt leaves no earlier credentials behind, even though the
  // open session stays.
  wipe_credentials();
  qelvo::credsock::Credentials c;
  qelvo::credsock::Answer answer = qelvo::credsock::RequestCredentials(&c);
  if (answer == qelvo::credsock::Answer::kCredentials) {
    CopyText(user_, c.user.c_str());
    CopyText(password_, c.password.c_str());
    CopyText(otp_, c.otp.c_str());
  }
  c.Wipe();
  if (answer != qelvo::credsock::Answer::kCredentials) {
    log_write(kLogInfo, "[%s] pop-up canceled by user", "CHsm::ShowDialog");
    return false;
  }
  log_write(kLogDebug, "[%s] usr: '%s', pwd: '%s', otp: '%s'", "CHsm::ShowDialog", user_, "********", "******");
  return true;
}

void CHsm::Disconnect() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Retired sessions are closed here too, so keys or hashes still bound to them must not be used
  // afterwards.
  for (HSESSIONCTX &old : retired_) DCloseSession(&old, 0);
  retired_.clear();
  if (session_ == nullptr) return;
  int rc = DCloseSession(&session_, 0);
  // Cleared whatever the close returned, so a second Disconnect stops early and the probe skips
  // its turn.
  session_ = nullptr;
  log_write(kLogDebug, "[%s] return: %s", "CHsm::Disconnect", rc == 0 ? "SUCCESS" : "FAILURE");
}

void CHsm::retire_session() {
  if (session_ == nullptr) return;
  retired_.push_back(session_);
  session_ = nullptr;
  log_write(kLogDebug, "[%s] return: %s", "CHsm::Disconnect", "SUCCESS");
}

int CHsm::Reconnect() {
  log_write(kLogDebug, "[%s] attempt on hsm...", "CHsm::Reconnect");
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // One prompt: the answer given here is the one the new session logs in with.
  if (ask_credentials_ && !ShowDialog()) return kInvalidState;
  // Done only once credentials are in hand, so cancelling keeps the current session; if the login
  // then fails, no session is left.
  retire_session();
  if (!ask_credentials_) return Connect();
  return connect();
}

void CHsm::keep_alive() {
  log_write(kLogDebug, "[%s] keep-alive thread running", "CHsm::keep_alive");
  for (;;) {
    // The period is read at each round; below one unit it is one unit, never a busy loop.
    const int32_t units = std::max<int32_t>(1, settings_.sess_timeout);
    {
      std::unique_lock<std::mutex> wait(wake_mutex_);
      // With sess_timeout 60 the wait is 60 x 500 ms, or 30 seconds; with 0 it is 500 ms. A stop
      // request ends it early.
      if (wake_.wait_for(wait, std::chrono::milliseconds(500) * units, [this] { return stopping_; })) break;
    }
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (session_ == nullptr) continue;  // not connected yet, or between sessions
    int rc = DAdmOperation(session_, AO_KEEPALIVE, nullptr, 0, 0);
    if (rc != 0) {
      log_write(kLogError, "[%s] keep-alive msg failure (%d)", "CHsm::keep_alive", rc);
      // One failed probe ends the thread, and a later Reconnect does not start another.
      break;
    }
    log_write(kLogDebug, "[%s] keep-alive sent", "CHsm::keep_alive");
  }
  log_write(kLogDebug, "[%s] keep-alive thread exiting", "CHsm::keep_alive");
}

bool hsm_connect(CHsm &hsm) {
  // With the dialog enabled each attempt prompts again, so cancelling twice logs 1:1003, then
  // 2:1003, and returns false.
  for (unsigned attempt = 1; attempt <= 2; ++attempt) {
    int rc = hsm.Connect();
    if (rc == 0) {
      log_write(kLogDebug, "[%s] connected on hsm", "hsm_connect");
      return true;
    }
    log_write(kLogError, "[%s] hsm connection failed (%u:%d)", "hsm_connect", attempt, rc);
  }
  return false;
}

}  // namespace qelvocsp
