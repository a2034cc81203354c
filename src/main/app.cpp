#include "main/app.h"

#include <signal.h>

#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

// Steps 3 to 9 of start-up, on the runtime. `ioc` outlives this coroutine (run_main waits for
// it); argv points into the process's own arguments.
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

  std::unique_ptr<asio::io_context> ioc;
  std::vector<std::thread> workers;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  try {
    const unsigned threads = cpu_count();
    ioc = std::make_unique<asio::io_context>(static_cast<int>(threads));
    work.emplace(ioc->get_executor());
    for (unsigned i = 0; i < threads; ++i) {
      workers.emplace_back([&ioc] {
        // A handler that throws must not take the worker down with it.
        for (;;) {
          try {
            ioc->run();
            return;
          } catch (const std::exception& e) {
            log::root().error("unhandled exception in a worker: {}", log::untrusted(e.what()));
          }
        }
      });
    }
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    if (ioc) ioc->stop();
    for (auto& t : workers) t.join();
    return 1;
  }

  Exit outcome;
  try {
    auto body = main_body(argc, argv, *ioc);
    outcome = asio::co_spawn(*ioc, std::move(body), asio::use_future).get();
  } catch (const std::exception& e) {
    outcome = Exit{1, std::string("Error: ") + e.what() + "\n"};
  }

  work.reset();
  ioc->stop();
  for (auto& t : workers) t.join();
  if (!outcome.message.empty()) std::cerr << outcome.message << std::flush;
  return outcome.status;
}

}  // namespace tollwick::app
