#pragma once

// Notices to the user outside the window. What to tell and when is decided above; a notifier
// only delivers, one notice of its own at a time.

#include <string>

namespace zolvo {

struct Notice {
  std::string summary;
  std::string body;

  bool operator==(const Notice&) const = default;
};

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  virtual ~Notifier() = default;

  // Shows `notice` in place of this notifier's previous one when that is still up.
  virtual void show(Notice notice) = 0;
  // Takes this notifier's notice down, if one is up.
  virtual void withdraw() = 0;
};

}  // namespace zolvo
