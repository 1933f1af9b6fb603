#include "screens/servers_screen.h"

#include <algorithm>
#include <cstdint>

#include <glibmm/main.h>
#include <gtkmm/adjustment.h>

#include "async/spawn.h"
#include "models/display_text.h"
#include "services/app_state.h"
#include "ui/flag.h"
#include "ui/text.h"

namespace zolvo {

namespace {

// Rows built before the list is first measured, and at each step as it is scrolled: a few
// windows' worth.
constexpr std::size_t kRowsPerBatch = 40;

Glib::ustring hopsText(const ChainInfo& chain) {
  std::string text;
  for (const auto& hop : chain.hops) {
    if (!text.empty()) text += " → ";
    text += label(hop.protocol);
  }
  return text;
}

}  // namespace

// One server: its flag and name, and a row per endpoint.
struct ServersScreen::Card {
  explicit Card(const ServerInfo& server)
      : box({.radius = 20, .depth = 6, .padding = {18, 16, 18, 8}}),
        header(Gtk::ORIENTATION_HORIZONTAL),
        flag(server.countryCode, 22),
        name(ellipsized(server.name)) {
    box.set_orientation(Gtk::ORIENTATION_VERTICAL);
    box.set_margin_bottom(20);
    header.pack_start(flag, false, false);
    name.get_style_context()->add_class("fg");
    ui::setTextStyle(name, {.size = 17, .weight = 500});
    name.set_xalign(0);
    name.set_line_wrap(true);
    name.set_max_width_chars(1);
    name.set_margin_start(12);
    header.pack_start(name, true, true);
    header.set_margin_bottom(8);
    box.pack_start(header, false, false);
    for (const auto& endpoint : server.endpoints) {
      auto& row = *rows.emplace_back(std::make_unique<OptionRow>(
          Glib::ustring(std::string(label(endpoint.protocol))), endpoint.name, server.name));
      box.pack_start(row, false, false);
    }
    box.show_all();
  }

  ui::NeuBox box;
  Gtk::Box header;
  ui::CountryFlagIcon flag;
  Gtk::Label name;
  std::vector<std::unique_ptr<OptionRow>> rows;
};

ServersScreen::ServersScreen(AppState& state, Navigator& navigator)
    : _state(state),
      _navigator(navigator),
      _titleBar("СЕРВЕРЫ", [this] { _navigator.pop(); }),
      _spinner(36, 3),
      _empty("В вашем тарифе пока нет серверов"),
      _serverCards(Gtk::ORIENTATION_VERTICAL),
      _cascadesLabel("Каскады", 12),
      _cascadesCard({.radius = 20, .depth = 6, .padding = {18, 8, 18, 8}}) {
  pack_start(_titleBar, false, false);
  _spinner.set_halign(Gtk::ALIGN_CENTER);
  _spinner.set_valign(Gtk::ALIGN_CENTER);
  pack_start(_spinner, true, true);

  pack_start(_body, true, true);
  ui::CentredColumn& list = _body.column();
  list.set_margin_start(24);
  list.set_margin_end(24);
  list.set_margin_top(8);
  list.set_margin_bottom(32);

  ui::centredText(_empty, "muted");
  _empty.property_margin() = 24;
  list.pack_start(_empty, false, false);
  list.pack_start(_serverCards, false, false);
  _cascadesLabel.set_xalign(0);
  _cascadesLabel.set_margin_start(8);
  _cascadesLabel.set_margin_top(8);
  _cascadesLabel.set_margin_end(8);
  _cascadesLabel.set_margin_bottom(14);
  list.pack_start(_cascadesLabel, false, false);
  _cascadesCard.set_orientation(Gtk::ORIENTATION_VERTICAL);
  list.pack_start(_cascadesCard, false, false);

  auto adjustment = _body.get_vadjustment();
  adjustment->signal_changed().connect(sigc::mem_fun(*this, &ServersScreen::_scheduleFill));
  adjustment->signal_value_changed().connect(sigc::mem_fun(*this, &ServersScreen::_scheduleFill));

  show_all_children();
  // Once without a profile too: the list's parts are shown only for one.
  _showProfile();
  _mark();
}

ServersScreen::~ServersScreen() {
  _fillIdle.disconnect();
}

void ServersScreen::update() {
  // Profiles are replaced whole: the same one needs only its marks brought up to date.
  if (_state.profile != _profile) _showProfile();
  _mark();
}

void ServersScreen::pick(Selection selection) {
  async::spawn(_state.select(selection), "selection");
  _navigator.pop();
}

std::size_t ServersScreen::cardsInProfile() const {
  return _profile ? _profile->servers.size() : 0;
}

const ui::CountryFlagIcon& ServersScreen::cardFlag(std::size_t card) const {
  return _cards.at(card)->flag;
}

std::vector<OptionRow*> ServersScreen::rows() {
  std::vector<OptionRow*> all;
  for (const auto& choice : _choices) all.push_back(choice.row);
  return all;
}

void ServersScreen::buildAll() {
  _buildCards(SIZE_MAX);
  _mark();
}

void ServersScreen::_showProfile() {
  _profile = _state.profile;
  _choices.clear();
  _cascadeRows.clear();
  _cards.clear();
  const bool has = _profile != nullptr;
  _spinner.set_visible(!has);
  _body.set_visible(has);
  _empty.set_visible(has && _profile->servers.empty() && _profile->chains.empty());
  _cascadesLabel.hide();
  _cascadesCard.hide();
  if (!has) return;
  _body.get_vadjustment()->set_value(0);
  _buildCards(kRowsPerBatch);
}

void ServersScreen::_buildCards(std::size_t rows) {
  const auto& servers = _profile->servers;
  std::size_t built = 0;
  while (_cards.size() < servers.size() && built < rows) {
    const ServerInfo& server = servers[_cards.size()];
    auto& card = *_cards.emplace_back(std::make_unique<Card>(server));
    for (std::size_t i = 0; i < server.endpoints.size(); ++i) {
      auto chosen = Selection::endpoint(server.endpoints[i].id);
      card.rows[i]->setOnTap([this, chosen] { pick(chosen); });
      _choices.push_back({card.rows[i].get(), chosen});
    }
    _serverCards.pack_start(card.box, false, false);
    built += std::max<std::size_t>(server.endpoints.size(), 1);
  }
  // The cascades follow the last server.
  if (_cards.size() == servers.size() && _cascadeRows.empty()) _buildCascades();
}

void ServersScreen::_buildCascades() {
  const auto& chains = _profile->chains;
  for (const auto& chain : chains) {
    auto& row = *_cascadeRows.emplace_back(
        std::make_unique<OptionRow>(chain.name, hopsText(chain), "Каскад"));
    auto chosen = Selection::chain(chain.id);
    row.setOnTap([this, chosen] { pick(chosen); });
    _choices.push_back({&row, chosen});
    _cascadesCard.pack_start(row, false, false);
    row.show();
  }
  _cascadesLabel.set_visible(!chains.empty());
  _cascadesCard.set_visible(!chains.empty());
}

void ServersScreen::_mark() {
  auto stored = _state.selection();
  for (auto& choice : _choices) choice.row->setSelected(stored == choice.selection);
}

void ServersScreen::_scheduleFill() {
  if (_fillIdle.connected() || !_profile || _cards.size() == _profile->servers.size()) return;
  // Not inside the allocation that reported the new size.
  _fillIdle = Glib::signal_idle().connect([this] {
    _fill();
    return false;
  });
}

void ServersScreen::_fill() {
  auto adjustment = _body.get_vadjustment();
  const double page = adjustment->get_page_size();
  const double left = adjustment->get_upper() - adjustment->get_value() - page;
  // Another batch while less than two windows of list are left below the view.
  if (page > 0 && left < 2 * page) {
    _buildCards(kRowsPerBatch);
    _mark();
  }
}

}  // namespace zolvo
