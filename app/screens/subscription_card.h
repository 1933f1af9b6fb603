#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <glib.h>
#include <gtkmm/label.h>

#include "models/profile.h"
#include "ui/css.h"
#include "ui/label.h"
#include "ui/progress.h"
#include "ui/surface.h"

namespace zolvo::home {

// A byte count in gibibytes with one decimal: "13.0 ГБ".
std::string _gb(std::int64_t bytes);
// "до 05.03.2026" for the expiry's day in `zone`; "бессрочно" without one.
std::string expiryText(const std::optional<Instant>& expiresAt, GTimeZone* zone);
// Used traffic, and the limit when there is one: "13.0 ГБ / 100.0 ГБ".
std::string trafficText(const Profile& profile);
double trafficShare(const Profile& profile);

// The round dot beside the subscription's state: green while active, accent otherwise.
class StateDot final : public ui::CssNameInit, public Gtk::Box {
 public:
  StateDot();
  void setActive(bool active);
};

// The subscription: state, plan, expiry and traffic of the profile.
class SubscriptionCard final : public Gtk::Box {
 public:
  SubscriptionCard();

  void update(const Profile& profile);

  const Gtk::Label& stateText() const { return _state; }
  const Gtk::Label& plan() const { return _plan; }
  const Gtk::Label& expiry() const { return _expiry; }
  const Gtk::Label& traffic() const { return _traffic; }
  const ui::NeuProgress& progress() const { return _progress; }

 private:
  ui::NeuBox _surface;
  Gtk::Box _column;
  Gtk::Box _stateRow;
  ui::NeuLabel _caption;
  StateDot _dot;
  Gtk::Label _state;
  Gtk::Label _plan;
  Gtk::Label _expiry;
  Gtk::Box _trafficRow;
  ui::NeuLabel _trafficCaption;
  Gtk::Label _traffic;
  ui::NeuProgress _progress;
};

}  // namespace zolvo::home
