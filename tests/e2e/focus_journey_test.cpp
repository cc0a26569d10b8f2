// Keyboard focus in the real window: every stop that real Tab presses (xdotool) reach in the
// connected workspace, the facet panel, the Staged workspace and dialogs shows its focus ring,
// whole, drawn where no element of the page clips it and over none of the element's content.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "staging_steps.hpp"

namespace ombrel::e2e {
namespace {

using nlohmann::json;

// The focused element's ring once its transitions (a button's ring fades in) have ended, and what
// keeps it from being seen whole. The ring is what the element draws around or just inside its
// edge: box shadows that neither move nor blur, the outline, or a border in the accent on all four
// sides (a pane's ring; a text field's box, whose border turns to the accent, is the field's); an
// element that draws none, as the panel's resize handle, lights its grip instead. Seen
// whole means: on all four sides inside every box that clips the element (and the window), not
// under the element's own scroll bars, and, where it lies inside the element, over none of its
// text or painted boxes.
const char* const kFocusProbe = R"(
const done = arguments[arguments.length - 1];
const focused = document.activeElement;
if (!focused || focused === document.body) { done(null); return; }
const name = (element) => {
  const by = element.getAttribute('aria-labelledby');
  const label = element.getAttribute('aria-label') ?? (by && document.getElementById(by)?.innerText.trim());
  const role = element.getAttribute('role') ?? element.tagName.toLowerCase();
  const text = (element.innerText ?? '').trim().replace(/\s+/g, ' ').slice(0, 40);
  return `${role} "${label ?? text}"`;
};
const px = (value) => parseFloat(value) || 0;
const probe = document.createElement('span');
probe.style.borderColor = 'var(--color-accent)';
document.body.append(probe);
const accent = getComputedStyle(probe).borderTopColor;
probe.remove();
const opaque = (colour) => {
  if (!colour || colour === 'transparent') return false;
  const slash = colour.match(/\/\s*([\d.]+)(%?)\s*\)$/);
  const rgba = colour.match(/^rgba\((?:[^,]+,){3}\s*([\d.]+)\)$/);
  const alpha = slash ? px(slash[1]) / (slash[2] ? 100 : 1) : rgba ? px(rgba[1]) : 1;
  return alpha > 0;
};
// The ring's bands, each as how far it reaches outside the border edge (negative: inside it).
const bandsOf = (element) => {
  const style = getComputedStyle(element);
  const bands = [];
  const shadows = style.boxShadow === 'none' ? [] : style.boxShadow.split(/,(?![^(]*\))/);
  for (const shadow of shadows) {
    const colour = shadow.match(/[a-z-]+\([^)]*\)|#[0-9a-f]+|transparent/i)?.[0] ?? '';
    const rest = shadow.replace(colour, '');
    const [x = 0, y = 0, blur = 0, spread = 0] = (rest.match(/-?[\d.]+px/g) ?? []).map(px);
    if (x || y || blur || spread <= 0 || !opaque(colour)) continue;
    if (/inset/.test(rest)) bands.push({ kind: 'inset shadow', from: -spread, to: 0, inset: true });
    else bands.push({ kind: 'shadow', from: 0, to: spread, inset: false });
  }
  if (style.outlineStyle !== 'none' && px(style.outlineWidth) > 0 && opaque(style.outlineColor)) {
    const offset = px(style.outlineOffset);
    bands.push({ kind: 'outline', from: offset, to: offset + px(style.outlineWidth), inset: false });
  }
  // A border in the accent on all four sides: the ring of a pane, and of a text field's box.
  const sides = ['Left', 'Top', 'Right', 'Bottom'];
  if (sides.every((side) => px(style[`border${side}Width`]) > 0 && style[`border${side}Color`] === accent)) {
    bands.push({ kind: 'border', from: 0, to: 0, inset: false });
  }
  return bands;
};
// Where the ring is drawn: on the element, on an element inside it, or (a text field) on the field's box.
const entry = focused.matches('input, textarea, select');
const candidates = [focused, ...focused.querySelectorAll('*')];
if (entry) candidates.push(focused.parentElement, focused.parentElement?.parentElement);
const finite = (animation) => animation.effect?.getTiming().iterations !== Infinity;
Promise.allSettled(document.getAnimations().filter(finite).map((animation) => animation.finished)).then(() => {
  const problems = [];
  const result = { name: name(focused), keyboard: focused.matches(':focus-visible'), problems };
  const element = candidates.find((candidate) => candidate && bandsOf(candidate).length > 0);
  if (!element) {
    problems.push('no ring');
    done(result);
    return;
  }
  const style = getComputedStyle(element);
  const box = element.getBoundingClientRect();
  const bands = bandsOf(element);
  const border = { left: px(style.borderLeftWidth), top: px(style.borderTopWidth),
                   right: px(style.borderRightWidth), bottom: px(style.borderBottomWidth) };
  // How far the ring reaches beyond the border edge on each side, and the band inside the element.
  const reach = Math.max(0, ...bands.map((band) => band.to));
  const outer = { left: box.left - reach, top: box.top - reach, right: box.right + reach, bottom: box.bottom + reach };
  // Clipped by an ancestor's padding box (less its scroll bars), or by the window.
  const clipped = new Set();
  const clip = (rect, by) => {
    if (outer.left < rect.left - .5) clipped.add(`left by ${by}`);
    if (outer.top < rect.top - .5) clipped.add(`top by ${by}`);
    if (outer.right > rect.right + .5) clipped.add(`right by ${by}`);
    if (outer.bottom > rect.bottom + .5) clipped.add(`bottom by ${by}`);
  };
  for (let up = element.parentElement; up; up = up.parentElement) {
    const s = getComputedStyle(up);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const r = up.getBoundingClientRect();
    const left = r.left + px(s.borderLeftWidth), top = r.top + px(s.borderTopWidth);
    clip({ left, top, right: left + up.clientWidth, bottom: top + up.clientHeight }, name(up));
  }
  clip({ left: 0, top: 0, right: innerWidth, bottom: innerHeight }, 'the window');
  problems.push(...[...clipped].map((where) => `clipped on the ${where}`));
  // The band inside the element: inset shadows lie under its scroll bars and its content, an
  // outline drawn inside lies over its content.
  for (const band of bands.filter((band) => band.from < 0)) {
    const depth = -band.from;
    const edge = band.inset ? border : { left: 0, top: 0, right: 0, bottom: 0 };
    const inner = { left: box.left + edge.left, top: box.top + edge.top,
                    right: box.right - edge.right, bottom: box.bottom - edge.bottom };
    if (band.inset && element.clientWidth < inner.right - inner.left - .5) problems.push('its right side under the scroll bar');
    if (band.inset && element.clientHeight < inner.bottom - inner.top - .5) problems.push('its bottom side under the scroll bar');
    const strips = {
      left: { left: inner.left, right: inner.left + depth, top: inner.top, bottom: inner.bottom },
      top: { left: inner.left, right: inner.right, top: inner.top, bottom: inner.top + depth },
      right: { left: inner.right - depth, right: inner.right, top: inner.top, bottom: inner.bottom },
      bottom: { left: inner.left, right: inner.right, top: inner.bottom - depth, bottom: inner.bottom },
    };
    const meets = (a, b) => a.left < b.right - .5 && b.left < a.right - .5 && a.top < b.bottom - .5 && b.top < a.bottom - .5;
    const painted = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim() || getComputedStyle(node.parentElement).visibility !== 'visible') continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) painted.push({ rect, what: `the text "${node.textContent.trim().slice(0, 30)}"` });
    }
    for (const child of element.querySelectorAll('*')) {
      const s = getComputedStyle(child);
      if (s.visibility !== 'visible' || !opaque(s.backgroundColor)) continue;
      painted.push({ rect: child.getBoundingClientRect(), what: `the box of ${name(child)}` });
    }
    const covered = new Set();
    for (const side of ['left', 'top', 'right', 'bottom']) {
      const hit = painted.find(({ rect }) => meets(rect, strips[side]));
      if (hit) covered.add(`${side} side meets ${hit.what}`);
    }
    problems.push(...[...covered].map((where) => `the ${band.kind} on its ${where}`));
  }
  done(result);
});)";

// Presses Tab until the focus comes back to a stop it reached before; each stop's probe, in order.
std::vector<json> walk_tab_stops(WebDriverSession& page) {
  page.execute("document.querySelectorAll('[data-focus-walk]').forEach((e) => e.removeAttribute('data-focus-walk'));");
  std::vector<json> stops;
  for (int press = 0; press < 150; ++press) {
    page.press_keys("Tab");
    const json seen = page.execute(R"(
const focused = document.activeElement;
if (!focused || focused === document.body) return 'none';
if (focused.hasAttribute('data-focus-walk')) return 'again';
focused.setAttribute('data-focus-walk', '');
return 'new';)");
    if (seen == "again") break;
    if (seen == "none") continue;
    stops.push_back(page.execute_async(kFocusProbe));
  }
  return stops;
}

class FocusJourney : public StagingJourney {
 protected:
  // Walks the Tab stops: each one reached with the keyboard shows its ring whole; the names of the
  // stops reached.
  std::set<std::string> expect_rings_at_every_stop(const std::string& where) {
    std::set<std::string> names;
    const std::vector<json> stops = walk_tab_stops(page());
    for (const json& stop : stops) {
      const std::string name = stop["name"].get<std::string>();
      names.insert(name);
      EXPECT_TRUE(stop["keyboard"].get<bool>()) << where << ": " << name << " is not marked as reached with the keys";
      EXPECT_TRUE(stop["problems"].empty()) << where << ": " << name << ": " << stop["problems"].dump();
    }
    return names;
  }
};

TEST_F(FocusJourney, EveryTabStopShowsItsWholeRing) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  const std::string source = queues().create_queue("orders");
  const std::string destination = queues().create_queue("orders-archive");
  queues().call("SendMessage",
                {{"QueueUrl", source},
                 {"MessageBody", R"({"order":7,"lines":[{"sku":"A-1","count":2}]})"},
                 {"MessageAttributes", {{"Colour", {{"DataType", "String"}, {"StringValue", "blue"}}}}}});
  open_queue("orders");
  fetch(1);
  page().click(xpath("//*[starts-with(@aria-label,'Message ') and contains(., 'order')]"));
  page().wait_for(button("Copy message body"));

  const std::set<std::string> inspect = expect_rings_at_every_stop("the Inspect workspace");
  page().screenshot("focus-inspect");
  for (const char* wanted : {R"~(button "Fetch Messages")~", R"~(button "Queue Tools")~", R"~(tab "Body")~",
                             R"~(tabpanel "Body")~", R"~(region "Message body")~"}) {
    EXPECT_TRUE(inspect.contains(wanted)) << wanted << " is not among the stops: " << json(inspect).dump();
  }

  // The ledger of the attributes, its values at its right edge.
  page().click(xpath("//*[@role='tab' and starts-with(normalize-space(.), 'Attributes')]"));
  page().wait_for(named("[role=tabpanel] [role=region]", "Attributes"));
  const std::set<std::string> ledger = expect_rings_at_every_stop("the Attributes tab");
  EXPECT_TRUE(ledger.contains(R"~(region "Attributes")~")) << json(ledger).dump();

  // The facet panel, its facets in boxes that clip them.
  page().click(button("Facet Filters"));
  page().wait_for(button("SentTimestamp"));
  const std::set<std::string> facets = expect_rings_at_every_stop("the facet panel");
  EXPECT_TRUE(facets.contains(R"~(button "SentTimestamp")~")) << json(facets).dump();
  page().click(button("Close facet filters"));

  // Dialogs: the topology, taller than the window, and the connection setup with its target tabs
  // at the top of its scrolled body.
  page().click(button("Queue Tools"));
  page().click(named("[role=menuitem]", "View Topology"));
  page().wait_for(button("Copy URL"));
  const std::set<std::string> topology = expect_rings_at_every_stop("the topology dialog");
  EXPECT_TRUE(topology.contains(R"~(button "Copy URL")~")) << json(topology).dump();
  page().click(button("Close topology dialog"));
  page().wait_for_absence(css("[role=dialog]"));
  page().click(button("AWS credentials"));
  page().wait_for(tab("AWS-compatible"));
  const std::set<std::string> setup = expect_rings_at_every_stop("the connection setup");
  EXPECT_TRUE(setup.contains(R"~(tab "AWS-compatible")~")) << json(setup).dump();
  page().click(button("Close credentials setup"));
  page().wait_for_absence(css("[role=dialog]"));

  // A send left under way comes back with an unknown outcome and its two buttons in the Staged
  // workspace; the retry's confirmation is a dialog.
  ASSERT_NO_FATAL_FAILURE(leave_a_send_under_way(source, destination));
  start_program();
  connect_through_setup();
  select_queue("orders");
  wait_for_staged_badge("1");
  choose_mode("Staged");
  page().wait_for(button("Keep original"));
  const std::set<std::string> staged = expect_rings_at_every_stop("the Staged workspace");
  page().screenshot("focus-staged");
  for (const char* wanted : {R"~(button "Retry (may duplicate)")~", R"~(button "Keep original")~"}) {
    EXPECT_TRUE(staged.contains(wanted)) << wanted << " is not among the stops: " << json(staged).dump();
  }

  page().click(button("Retry (may duplicate)"));
  page().wait_for_text("Retry this send?");
  const std::set<std::string> dialog = expect_rings_at_every_stop("the retry dialog");
  EXPECT_TRUE(dialog.contains(R"~(button "Retry Send")~")) << json(dialog).dump();
  page().click(button("Cancel"));
  page().wait_for_absence(text("Retry this send?"));
}

// Where the keyboard focus is: in the open row menu (which item), or the element it is on.
const char* const kMenuFocus = R"(
const menu = document.querySelector('[role=menu][aria-label="Message row actions"]');
const focused = document.activeElement;
const name = (e) => e.getAttribute('aria-label') ?? (e.innerText ?? '').trim();
if (!focused || focused === document.body) return { open: !!menu, inMenu: false, on: 'body' };
return { open: !!menu, inMenu: !!menu && menu.contains(focused), on: name(focused),
         item: focused.getAttribute('role') === 'menuitem' };)";

TEST_F(FocusJourney, RowMenuKeepsTheKeyboard) {
  if (!real_keys_available()) GTEST_SKIP() << "openbox and xdotool are needed for real key presses";
  const std::string source = queues().create_queue("orders");
  for (int n = 1; n <= 2; ++n)
    queues().call("SendMessage", {{"QueueUrl", source}, {"MessageBody", "order " + std::to_string(n)}});
  open_queue("orders");
  fetch(2);
  const Locator more = css("[role=grid][aria-label=Messages] [role=row][aria-rowindex='1'] button[aria-label='More actions']");
  page().wait_for(more);

  // Opened with the pointer: Tab either stays in the menu or closes it, never reaching what lies behind.
  page().click(more);
  page().wait_for(named("[role=menu]", "Message row actions"));
  page().wait_until("the focus in the menu", [&](std::string& seen) {
    const json focus = page().execute(kMenuFocus);
    seen = focus.dump();
    return focus["inMenu"] == true;
  });
  // Each Tab's own move has happened once its key is released.
  page().execute(R"(
window.tabsReleased = 0;
addEventListener('keyup', (event) => { if (event.key === 'Tab') window.tabsReleased += 1; }, true);)");
  for (int press = 0; press < 6; ++press) {
    page().press_keys("Tab");
    page().wait_until("Tab released", [&](std::string& seen) {
      seen = page().execute("return window.tabsReleased;").dump();
      return seen == std::to_string(press + 1);
    });
    const json seen = page().execute(kMenuFocus);
    if (!seen["open"].get<bool>()) break;
    EXPECT_TRUE(seen["inMenu"].get<bool>()) << "Tab " << press + 1 << " left the open menu: " << seen.dump();
  }
  page().press_keys("Escape");
  page().wait_for_absence(css("[role=menu]"));

  // Opened with Enter on "More actions": the arrow keys move between the items, Escape gives the
  // focus back to the button.
  page().execute("arguments[0].focus();", json::array({page().find(more).reference()}));
  page().press_keys("Return");
  page().wait_for(named("[role=menu]", "Message row actions"));
  page().wait_until("the focus on the menu's first item", [&](std::string& seen) {
    const json focus = page().execute(kMenuFocus);
    seen = focus.dump();
    return focus["on"] == "Copy message body";
  });
  // The focus on the element named `label` (in the menu while it is open, else where it went).
  const auto wait_for_focus_on = [&](const std::string& label, bool in_menu) {
    page().wait_until("the focus on " + label, [&](std::string& seen) {
      const json focus = page().execute(kMenuFocus);
      seen = focus.dump();
      return focus["on"] == label && focus["inMenu"] == in_menu && focus["open"] == in_menu;
    });
  };
  page().press_keys("Down");
  wait_for_focus_on("Stage delete", true);
  page().press_keys("Up");
  wait_for_focus_on("Copy message body", true);
  page().press_keys("Escape");
  wait_for_focus_on("More actions", false);
  const json on_first_row = page().execute("return document.activeElement?.closest('[role=row]')?.getAttribute('aria-rowindex') ?? null;");
  EXPECT_EQ(on_first_row, "1");
}

}  // namespace
}  // namespace ombrel::e2e
