#pragma once

// The programs the engine has running, recorded by process id in a file of the support
// directory, so that a run that starts after a crash can end what the crashed one left behind.
// A record holds the process's start time and program path: a process id that the system has
// since given to another program is never signalled. The file is the user's and may have been
// changed, so only processes that run one of the bundle's cores are ever signalled.

#include <string>
#include <vector>

#include "async/task.h"

namespace zolvo {

class CoreRecords {
 public:
  // `cores`: the programs that may be recorded and signalled.
  CoreRecords(std::string file, std::vector<std::string> cores)
      : _file(std::move(file)), _cores(std::move(cores)) {}

  // Records a program started by this run; `program` is its argv[0].
  void add(int pid, const std::string& program);
  void remove(int pid);
  // Sends SIGTERM to every process in the file that this run did not start and that still runs
  // its recorded program, one of the cores, and forgets them. Answers the processes signalled.
  std::vector<int> signalLeftovers();
  // signalLeftovers(), then waits until those processes have ended (at most 5 s).
  async::Task<void> endLeftovers();

 private:
  struct Record {
    int pid = 0;
    unsigned long long startTime = 0;
    std::string program;
  };

  std::vector<Record> _read() const;
  void _write() const;

  std::string _file;
  std::vector<std::string> _cores;
  std::vector<Record> _own;
};

}  // namespace zolvo
