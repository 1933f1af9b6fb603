// Writes the preference store in a loop until it is killed: "value-1", "value-2", ... under
// "counter", each write awaited. Used to kill a writer in the middle of a write.
#include <cstdio>
#include <string>

#include "async/task.h"
#include "services/preference_store.h"
#include "support/run_task.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto run = [](std::string dir) -> zolvo::async::Task<void> {
    auto store =
        co_await zolvo::PreferenceStore::open(dir, zolvo::PreferenceStore::Secrets::fileOnly);
    store->setString("padding", std::string(256 * 1024, 'p'));
    for (long i = 1;; ++i) {
      store->setString("counter", "value-" + std::to_string(i));
      co_await store->persisted();
      if (i == 1) std::puts("written"), std::fflush(stdout);
    }
  };
  zolvo::test::runTask(run(argv[1]));
}
