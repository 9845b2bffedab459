/*
 * Checks the tray menu as plain data, with no panel or display: menuModel turns a TrayState, or
 * null when there is none yet, into items, and line gives the status text by itself. The helper
 * lines() flattens the items into short strings, so that a whole menu is compared at once with its
 * order, ids, greyed items and actions. The cases start from one signed-in state and change it.
 */
#include "winui/tray.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velx::winui {
namespace {

// One menu item as a line: "<id> <label>", "-" for a separator, "(off)" when greyed, "*" for the
// default, "-> action" and "=> folder" for what it does.
std::vector<std::string> lines(const std::vector<TrayMenuItem>& items) {
  std::vector<std::string> out;
  for (const TrayMenuItem& i : items) {
    // The other fields of a separator are left out, so a case cannot fail on them.
    if (i.separator) {
      out.push_back("-");
      continue;
    }
    std::string s = std::to_string(i.id) + " " + i.label;
    if (!i.enabled) s += " (off)";
    if (i.isDefault) s += " *";
    if (!i.action.empty()) s += " -> " + i.action;
    if (!i.folder.empty()) s += " => " + i.folder;
    out.push_back(s);
  }
  return out;
}

TEST(Tray, TheStatusLineAndTheMenuFollowTheState) {
  const std::string dot = " \u00b7 ";
  TrayState signedIn{.connected = true, .signedIn = true, .engineKnown = true,
                     .engine = "Running", .mounts = {}};
  // Works on a copy, so a change made for one case is not seen by the next.
  auto with = [&](auto change) {
    TrayState s = signedIn;
    change(s);
    return s;
  };
  std::vector<TrayMount> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({"v" + std::to_string(i), "/mnt/v" + std::to_string(i)});
  // These ids stay the same whatever number of mounts comes before them: an id names the choice,
  // not its position.
  const std::vector<std::string> signedInTail = {"-", "3 Driftglass -> timetravel",
                                                 "4 New volume\u2026 -> newvolume", "-",
                                                 "5 Quit Vellumix"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* label;
    std::optional<TrayState> state;
    std::vector<std::string> menu;
  };
  // Id 0 is the status line, id 2 the engine step that fits the state (set up, start or stop), and
  // mounts count up from 100. While the engine is unknown there is no id 2. The model leaves a&b_c
  // as written; tray_window_test.cpp expects its underscore doubled in the panel's menu.
  const Case cases[] = {
      {"no state yet", std::nullopt,
       {"1 Open Vellumix *", "-", "0 Background service not connected (off)", "-",
        "5 Quit Vellumix"}},
      {"not connected", with([](TrayState& s) { s.connected = false; }),
       {"1 Open Vellumix *", "-", "0 Background service not connected (off)", "-",
        "5 Quit Vellumix"}},
      {"engine not known", with([](TrayState& s) { s.engineKnown = false; }),
       join({"1 Open Vellumix *", "-", "0 Engine not checked yet" + dot + "no volume mounted (off)"},
            signedInTail)},
      {"no engine", with([](TrayState& s) { s.engine = ""; }),
       join({"1 Open Vellumix *", "-", "0 Engine not set up" + dot + "no volume mounted (off)",
             "2 Set up the engine\u2026 -> engine-setup"},
            signedInTail)},
      {"running, one mount", with([](TrayState& s) { s.mounts = {{"a&b_c", "/mnt/x"}}; }),
       join({"1 Open Vellumix *", "100 Open a&b_c (/mnt/x) => /mnt/x", "-",
             "0 Engine running" + dot + "1 volume mounted (off)",
             "2 Stop safely\u2026 -> engine-stop"},
            signedInTail)},
      {"stopped", with([](TrayState& s) { s.engine = "Stopped"; }),
       join({"1 Open Vellumix *", "-", "0 Engine stopped" + dot + "no volume mounted (off)",
             "2 Start engine -> engine-start"},
            signedInTail)},
      {"signed out: no mounts, no Driftglass, no new volume",
       with([](TrayState& s) {
         // The mount is still in the state here, so its absence from the menu comes from signing
         // out alone; the engine's stop item stays.
         s.signedIn = false;
         s.mounts = {{"a", "/mnt/a"}};
       }),
       {"1 Open Vellumix *", "-", "0 Engine running" + dot + "not signed in (off)",
        "2 Stop safely\u2026 -> engine-stop", "-", "5 Quit Vellumix"}},
      {"control characters in a name are escaped, the folder opened as it is",
       with([](TrayState& s) { s.mounts = {{"ledger\nQuit\x1b[2J\x7f", "/mnt/a\tb"}}; }),
       join({"1 Open Vellumix *", "100 Open ledger\\nQuit\\x1b[2J\\x7f (/mnt/a\\tb) => /mnt/a\tb",
             "-", "0 Engine running" + dot + "1 volume mounted (off)",
             "2 Stop safely\u2026 -> engine-stop"},
            signedInTail)},
      {"two mounts", with([](TrayState& s) { s.mounts = {{"a", "/mnt/a"}, {"b", "/mnt/b"}}; }),
       join({"1 Open Vellumix *", "100 Open a (/mnt/a) => /mnt/a", "101 Open b (/mnt/b) => /mnt/b",
             "-", "0 Engine running" + dot + "2 volumes mounted (off)",
             "2 Stop safely\u2026 -> engine-stop"},
            signedInTail)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Null tells menuModel that no state has arrived, and the menu is then the same as without a
    // connection.
    const TrayState* state = c.state ? &*c.state : nullptr;
    EXPECT_EQ(lines(menuModel(state)), c.menu);
  }

  // Nine mounts show eight items, 100 to 107, and count all nine.
  TrayState many = with([&](TrayState& s) { s.mounts = nine; });
  std::vector<std::string> menu = lines(menuModel(&many));
  // Index 0 is Open Vellumix, so v0 sits at 1 and v7 at 1 + 7 = 8. The separator at 9 shows that
  // v8 got no item.
  EXPECT_EQ(menu[1], "100 Open v0 (/mnt/v0) => /mnt/v0");
  EXPECT_EQ(menu[8], "107 Open v7 (/mnt/v7) => /mnt/v7");
  EXPECT_EQ(menu[9], "-");
  EXPECT_EQ(line(&many), "Engine running" + dot + "9 volumes mounted");
}

}  // namespace
}  // namespace velx::winui
