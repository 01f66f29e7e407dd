// The server side of bench/http.sh: lib/net's HTTP server answering every request with the same body.
//   http_bench_server --listen 127.0.0.1:0 --body FILE
// Prints "listening PORT" once it accepts, then serves until killed.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/net/server.h"

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", body_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--listen") == 0) listen = argv[i + 1];
    if (std::strcmp(argv[i], "--body") == 0) body_file = argv[i + 1];
  }
  std::ifstream in(body_file, std::ios::binary);
  std::string body(std::istreambuf_iterator<char>(in), {});
  if (body.empty()) {
    std::fprintf(stderr, "usage: http_bench_server --listen ADDRESS --body FILE\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto l = vel::net::Listen(listen);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().message().c_str());
    return 1;
  }
  const std::string length = std::to_string(body.size());
  vel::net::Server srv([&](vel::net::ResponseWriter& w, vel::net::ServerRequest&) {
    w.headers().push_back({"Content-Type", "text/plain"});
    w.headers().push_back({"Content-Length", length});
    (void)w.Write(body);
  });
  std::printf("listening %u\n", unsigned((*l)->port()));
  std::fflush(stdout);
  auto r = srv.Serve(vel::Context::Background(), **l);
  std::fprintf(stderr, "%s\n", r.error().message().c_str());
  return 1;
}
