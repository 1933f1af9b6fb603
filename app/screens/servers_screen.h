#pragma once

#include <memory>
#include <vector>

#include <gtkmm/label.h>

#include "models/selection.h"
#include "screens/option_row.h"
#include "screens/screen.h"
#include "screens/title_bar.h"
#include "ui/column.h"
#include "ui/flag.h"
#include "ui/label.h"
#include "ui/spinner.h"
#include "ui/surface.h"

namespace zolvo {

// The choice of what the next connection goes through: every server of the profile with its
// endpoints, then the cascades, the stored choice marked. A tap stores the new choice and
// closes the screen. Without a profile it waits for one under a spinner.
//
// The list for one profile is built once and marked again at every notification; a large
// profile is built a batch of cards at a time, as the list is scrolled towards its end.
class ServersScreen final : public Screen {
 public:
  ServersScreen(AppState& state, Navigator& navigator);
  ~ServersScreen() override;

  void update() override;
  // Stores `selection` without waiting, and closes the screen at once.
  void pick(Selection selection);

  // The parts, for tests and the benchmark.
  TitleBar& titleBar() { return _titleBar; }
  bool waiting() const { return _spinner.get_visible(); }
  const Gtk::Label& emptyText() const { return _empty; }
  const ui::NeuLabel& cascadesLabel() const { return _cascadesLabel; }
  // The server cards built so far, and all of them.
  std::size_t cardsBuilt() const { return _cards.size(); }
  std::size_t cardsInProfile() const;
  const ui::CountryFlagIcon& cardFlag(std::size_t card) const;
  // The rows built so far, in order: the servers' endpoints, then the cascades.
  std::vector<OptionRow*> rows();
  // Builds every card that is still to come.
  void buildAll();

 private:
  struct Card;
  struct Choice {
    OptionRow* row;
    Selection selection;
  };

  void _showProfile();
  void _buildCards(std::size_t rows);
  void _buildCascades();
  void _mark();
  void _scheduleFill();
  void _fill();

  AppState& _state;
  Navigator& _navigator;
  // The profile the list was built for.
  std::shared_ptr<const Profile> _profile;
  std::vector<Choice> _choices;
  sigc::connection _fillIdle;

  TitleBar _titleBar;
  ui::NeuSpinner _spinner;
  ui::ScrollingColumn _body;
  Gtk::Label _empty;
  Gtk::Box _serverCards;
  std::vector<std::unique_ptr<Card>> _cards;
  ui::NeuLabel _cascadesLabel;
  ui::NeuBox _cascadesCard;
  std::vector<std::unique_ptr<OptionRow>> _cascadeRows;
};

}  // namespace zolvo
