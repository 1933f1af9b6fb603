#pragma once

// A Secret Service (org.freedesktop.secrets) on the test's session bus, over a connection of its
// own as a keyring daemon has: plain sessions, one default collection, items found by their
// attributes. Storing can be made to ask the user, as a keyring does with the password dialog
// of a new keyring: the store then waits for a prompt that only the test answers, or refuses.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "support/private_bus.h"

namespace zolvo::test {

class SecretServiceStandIn {
 public:
  enum class Storing {
    answers,  // at once
    asks,     // through a prompt that waits for answerPrompt()
    refuses,  // with an error, as a locked keyring without a prompter
  };

  explicit SecretServiceStandIn(Storing storing);
  SecretServiceStandIn(const SecretServiceStandIn&) = delete;
  SecretServiceStandIn& operator=(const SecretServiceStandIn&) = delete;
  ~SecretServiceStandIn();

  // The secret of the one item stored, if any.
  std::optional<std::string> secret() const;
  // True once a store waits for the user.
  bool prompting() const { return !_prompts.empty(); }
  // The user answers the dialog: the waiting store completes (or is dismissed).
  void answerPrompt(bool accept);

 private:
  struct Item {
    std::map<std::string, std::string> attributes;
    std::string secret;
  };
  struct Pending {
    std::string path;
    Item item;
  };

  static void _onMethod(GDBusConnection*, const char*, const char* path, const char* interface,
                        const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self);
  static GVariant* _onProperty(GDBusConnection*, const char*, const char* path, const char*,
                               const char* property, GError**, gpointer self);
  void _register(const std::string& path, int interface);
  std::vector<std::string> _matching(GVariant* attributes) const;
  std::string _store(Item item);

  Storing _storing;
  BusPeer _peer;
  std::vector<unsigned> _objects;
  int _sessions = 0;
  int _lastPrompt = 0;
  int _lastItem = 0;
  // Items by object path.
  std::map<std::string, Item> _items;
  std::vector<Pending> _prompts;
};

}  // namespace zolvo::test
