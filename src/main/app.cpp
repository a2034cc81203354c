#include "main/app.h"

#include <signal.h>

#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/process.h"
#include "base/version.h"
#include "config/config.h"
#include "error/error.h"
#include "log/log.h"
#include "log/untrusted.h"
#include "main/args.h"
#include "main/logging.h"
#include "server/server.h"

namespace tollwick::app {

namespace {

namespace asio = boost::asio;

// How the async main body ends: the exit status and what to print on standard error.
struct Exit {
  int status = 0;
  std::string message;
};

// Steps 3 to 9 of start-up, on the runtime. `ioc` outlives this coroutine (run_main runs it);
// argv points into the process's own arguments.
asio::awaitable<Exit> main_body(int argc, char** argv, asio::io_context& ioc) {
  auto args = parse_args(argc, argv, std::cout, std::cerr);
  if (!args) co_return Exit{args.error(), {}};

  // Logging is not installed yet: the loader's notes go nowhere.
  auto config = Config::load(args->config.string());
  if (!config) co_return Exit{1, "Error: " + config.error().debug() + "\n"};

  // The command line wins over the level key. The guard holds the file writer until this body
  // ends, so queued file lines are written before run_main prints anything.
  const std::string level = args->log_level.value_or(config->logging.level);
  auto guard = logging::install(config->logging, level);
  if (!guard) co_return Exit{1, guard.error() + "\n"};

  log::root().info("Starting TOLLWICK v{}", kVersion);
  log::root().info("Configuration loaded from: {}", debug_quote(args->config.string()));

  // Without a grace, SIGTERM and SIGINT end the process at once, as they always did (by the
  // signal's own default action, so the exit status still names it); but the last lines, which
  // wait up to 50 ms in their batches, are written first.
  std::optional<asio::signal_set> quick_stop;
  if (config->server.shutdown_grace_secs == 0) {
    quick_stop.emplace(ioc, SIGTERM, SIGINT);
    quick_stop->async_wait([&guard](const boost::system::error_code& ec, int number) {
      if (ec) return;
      { const logging::LogGuard written = std::move(*guard); }
      ::signal(number, SIG_DFL);
      ::raise(number);
    });
  }

  // The address is parsed and the pipeline built before anything is bound.
  auto server = server::Server::create(std::move(*config));
  if (!server) co_return Exit{1, "Error: " + server.error().debug() + "\n"};

  auto served = co_await server->run(ioc);
  if (!served) co_return Exit{1, "Error: " + served.error().debug() + "\n"};
  co_return Exit{};
}

}  // namespace

int run_main(int argc, char** argv) {
  // A closed standard output must cost a log line, not the process.
  signal(SIGPIPE, SIG_IGN);
  // Failure is not fatal, and logging is not installed yet to tell of it.
  (void)raise_open_file_limit();

  // The start-up runtime is this thread running one context: it reads the configuration,
  // starts the serving threads (each with a context of its own) and waits for them to end and,
  // with a grace, for a signal. Nothing on it serves requests.
  std::unique_ptr<asio::io_context> ioc;
  try {
    ioc = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    return 1;
  }

  Exit outcome;
  asio::co_spawn(*ioc, main_body(argc, argv, *ioc),
                 [&outcome, &ioc](std::exception_ptr error, Exit exit) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       exit = Exit{1, std::string("Error: ") + e.what() + "\n"};
                     } catch (...) {
                       exit = Exit{1, "Error: unknown error\n"};
                     }
                   }
                   outcome = std::move(exit);
                   // What is left on the runtime is dropped with it.
                   ioc->stop();
                 });
  for (;;) {
    try {
      ioc->run();
      break;
    } catch (const std::exception& e) {
      // A handler that throws must not take the runtime down with it.
      log::root().error("unhandled exception in the runtime: {}", log::untrusted(e.what()));
    }
  }
  ioc.reset();
  if (!outcome.message.empty()) std::cerr << outcome.message << std::flush;
  return outcome.status;
}

}  // namespace tollwick::app
