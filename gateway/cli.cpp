/*
 * Turns the gateway's arguments into a CommandLine with CLI11, or into the exit status to end with
 * at once. split_listen checks --listen while parsing and again later, when the gateway splits the
 * accepted value for its banner and server options.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cstdlib>

namespace vnl::gateway {

std::optional<std::pair<std::string, int>> split_listen(const std::string& listen) {
  const std::size_t colon = listen.rfind(':');
  // rfind takes the last colon, so the colons inside an IPv6 address stay in the address; a colon
  // first or last means the address or the port is empty.
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) return std::nullopt;
  std::string address = listen.substr(0, colon);
  // "[::1]:8080" gives "[::1]", stripped to "::1"; "[]" is stripped to empty and refused below.
  if (address.front() == '[') {
    if (address.back() != ']') return std::nullopt;
    address = address.substr(1, address.size() - 2);
  }
  const std::string port_text = listen.substr(colon + 1);
  // At most five digits and no sign, so stoi cannot overflow or see a negative; "99999" passes
  // here and is refused below.
  if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int port = std::stoi(port_text);
  if (port > 65535 || address.empty()) return std::nullopt;
  return std::pair{address, port};
}

std::variant<CommandLine, int> parse_command_line(int argc, char** argv) {
  CommandLine line;
  // Read before parsing, so an explicit --config replaces the environment's value.
  if (const char* from_environment = std::getenv("VNL_CONFIG_FILE")) {
    line.config = from_environment;
  }
  CLI::App app{
      "Serves COBOL services over HTTP(S): answers calls with pools of varnelCBL_pooled "
      "workers, as the shared configuration file describes.",
      "vnl_gateway"};
  app.add_option(
         "--config", line.config,
         "the configuration file (default: $VNL_CONFIG_FILE); every worker reads a snapshot of it")
      ->type_name("FILE");
  app.add_flag("--http", line.http,
               "serve plain HTTP instead of HTTPS (local development, or behind a proxy that "
               "ends TLS)");
  app.add_option("--listen", line.listen,
                 "listen here instead of listen_address:listen_port; port 0 takes any free port")
      ->type_name("ADDR:PORT")
      ->check([](const std::string& value) {
        // CLI11 takes an empty string as success and any other text as the error it prints.
        return split_listen(value) ? std::string() : "expected ADDR:PORT, not " + value;
      });
  app.add_option("--slow-call-ms", line.slow_call_ms,
                 "log calls still running after this many milliseconds (default: 1000)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  app.add_option("--read-timeout", line.read_timeout,
                 "seconds a client has to send one whole request, and to take one response; "
                 "also how long an idle connection is kept (default: 30)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  app.add_flag("--debug", line.debug,
               "also log DEBUG lines: the echo of each worker's own log during and after its "
               "calls (the worker log file holds it too)");
  app.add_flag("--check", line.check,
               "check the configuration (the file, the resources file, the TLS files unless "
               "--http), print every fault, and exit: 0 when there is none, 1 otherwise");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error; it returns 0 after --help, and any other result
    // becomes 1.
    return app.exit(e) == 0 ? 0 : 1;
  }
  return line;
}

}  // namespace vnl::gateway
