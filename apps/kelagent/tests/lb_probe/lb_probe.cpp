// A program of the user's next session: lb_probe USER PASSWORD HOST. With the environment it was given, opens
// one session on port 4433 of HOST, an address nobody serves, so that it reaches an HSM only through the
// library's load-balance list. Prints the library's result; exit code 0 when the session opened.
#include <cstdio>
#include <cstring>

#include "qelvolib.h"

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  DInitialize(0);
  AUTH_DATA auth;
  std::memset(&auth, 0, sizeof auth);
  std::strncpy(auth.host, argv[3], sizeof auth.host - 1);
  auth.port = 4433;
  std::strncpy(auth.user, argv[1], sizeof auth.user);
  std::strncpy(auth.password, argv[2], sizeof auth.password);
  HSESSIONCTX session = nullptr;
  int32_t rc = DOpenSession(&session, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, 0);
  std::printf("%d\n", rc);
  if (rc == 0) DCloseSession(&session, CLOSE_PHYSICALLY);
  DFinalize();
  return rc == 0 ? 0 : 1;
}
