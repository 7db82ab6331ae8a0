// xmc-twin plot TRACE.vcd [-o FILE.svg]: one picture of a bench's VCD. Lanes
// for the PC line both ways, the SPI link, the target's running image and its
// flash operations, over a time axis in seconds. Activity is drawn as bars
// merged at the picture's resolution, so a whole update stays a few tens of KB.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bsl_image.h"
#include "bsl_protocol.h"
#include "commands.h"
#include "files.h"

namespace twin::app {
namespace {

// One signal's value lines as they appear, repeats included (the bench writes
// a byte on the line even when it equals the one before).
struct Trace {
  std::string name;  // scope.name
  std::vector<std::pair<uint64_t, uint64_t>> events;  // time in ps, value (x/z read as 0)
};

struct Vcd {
  uint64_t psPerUnit = 1000;
  uint64_t end = 0;  // last time stamp, ps
  std::map<std::string, Trace> byId;
  // target.image's codes as the trace names them ("$comment target image: 0=off 1=boot ROM ... $end").
  std::map<uint64_t, std::string> imageNames;
};

// "target image: 0=off 1=boot ROM 2=..." (the comment's words): a word that
// starts with digits and '=' begins a name, the words after it continue it.
void parseImageNames(const std::vector<std::string>& words, std::map<uint64_t, std::string>& names) {
  if (words.size() < 2 || words[0] != "target" || words[1] != "image:") return;
  std::string* current = nullptr;
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    size_t digits = w.find_first_not_of("0123456789");
    if (digits != 0 && digits != std::string::npos && w[digits] == '=' && digits < 4) {
      current = &names[std::stoull(w.substr(0, digits))];
      *current = w.substr(digits + 1);
    } else if (current) {
      *current += " " + w;
    }
  }
}

uint64_t parseValue(const std::string& bits) {
  uint64_t v = 0;
  for (char c : bits) v = (v << 1) | (c == '1' ? 1u : 0u);
  return v;
}

bool parseTimescale(std::string text, uint64_t& psPerUnit) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return std::isspace((unsigned char)c); }),
             text.end());
  size_t i = 0;
  while (i < text.size() && std::isdigit((unsigned char)text[i])) ++i;
  if (i == 0) return false;
  uint64_t n = std::stoull(text.substr(0, i));
  std::string unit = text.substr(i);
  static const std::map<std::string, double> ps = {{"fs", 1e-3}, {"ps", 1}, {"ns", 1e3}, {"us", 1e6}, {"ms", 1e9}, {"s", 1e12}};
  auto it = ps.find(unit);
  if (it == ps.end() || n * it->second < 1) return false;
  psPerUnit = uint64_t(double(n) * it->second);
  return true;
}

// Reads the VCD subset bench and common simulators write: scopes, vars,
// scalar/vector/real/string changes, time stamps, the $dump sections.
bool readVcd(const std::string& path, Vcd& vcd, std::string& error) {
  std::string text;
  if (!readInputFile(path, kMaxVcdBytes, text, error)) return false;
  std::istringstream f(text);
  std::vector<std::string> scopes;
  bool definitions = false, sawTime = false;
  std::string tok;
  uint64_t t = 0;
  auto word = [&](std::string& w) { return bool(f >> w); };
  while (word(tok)) {
    if (tok[0] == '$') {
      if (tok == "$scope") {
        std::string kind, name;
        word(kind), word(name), word(tok);
        scopes.push_back(name);
      } else if (tok == "$upscope") {
        if (!scopes.empty()) scopes.pop_back();
        word(tok);
      } else if (tok == "$var") {
        std::string type, width, id, name;
        if (!(word(type) && word(width) && word(id) && word(name))) break;
        while (word(tok) && tok != "$end") {}
        std::string full;
        for (const auto& s : scopes) full += s + ".";
        vcd.byId[id] = Trace{full + name, {}};
      } else if (tok == "$timescale") {
        std::string text;
        while (word(tok) && tok != "$end") text += tok;
        if (!parseTimescale(text, vcd.psPerUnit)) {
          error = path + ": unreadable $timescale '" + text + "'";
          return false;
        }
      } else if (tok == "$enddefinitions") {
        definitions = true;
        word(tok);
      } else if (tok == "$dumpvars" || tok == "$dumpall" || tok == "$dumpon" || tok == "$dumpoff" || tok == "$end") {
        // value lines follow (or just ended)
      } else if (tok == "$comment") {
        std::vector<std::string> words;
        while (word(tok) && tok != "$end") words.push_back(tok);
        parseImageNames(words, vcd.imageNames);
      } else {
        while (word(tok) && tok != "$end") {}  // $date, $version
      }
      continue;
    }
    if (!definitions) {
      error = path + ": not a VCD trace (no $enddefinitions before '" + tok.substr(0, 20) + "')";
      return false;
    }
    char c = tok[0];
    std::string value, id;
    if (c == '#') {
      try {
        t = std::stoull(tok.substr(1)) * vcd.psPerUnit;
      } catch (...) {
        error = path + ": bad time stamp '" + tok + "'";
        return false;
      }
      sawTime = true;
      vcd.end = std::max(vcd.end, t);
      continue;
    }
    if (c == 'b' || c == 'B' || c == 'r' || c == 'R' || c == 's' || c == 'S') {
      value = tok.substr(1);
      if (!word(id)) break;
    } else if (std::string("01xXzZ").find(c) != std::string::npos) {
      value = tok.substr(0, 1);
      id = tok.substr(1);
    } else {
      error = path + ": not a VCD trace (unexpected '" + tok.substr(0, 20) + "')";
      return false;
    }
    auto it = vcd.byId.find(id);
    if (it == vcd.byId.end()) continue;
    uint64_t v = (c == 'r' || c == 'R' || c == 's' || c == 'S') ? 0 : parseValue(value);
    it->second.events.push_back({t, v});
  }
  if (!definitions || !sawTime) {
    error = path + ": not a VCD trace (no definitions or no time stamps)";
    return false;
  }
  return true;
}

const Trace* find(const Vcd& vcd, const std::string& name) {
  for (const auto& [id, tr] : vcd.byId)
    if (tr.name == name) return &tr;
  return nullptr;
}

// ---------------------------------------------------------------- picture

constexpr double kLeft = 190, kRight = 1180, kLaneH = 26, kTop = 40;

struct Svg {
  std::string out;
  double t0 = 0, t1 = 1;  // ps
  double x(double ps) const { return kLeft + (ps - t0) / (t1 - t0) * (kRight - kLeft); }
  void rect(double x0, double x1, double y, double h, const char* fill, const std::string& title = "") {
    char b[200];
    double w = std::max(x1 - x0, 0.6);  // a short burst stays visible
    std::snprintf(b, sizeof b, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"", x0, y, w, h,
                  fill);
    out += b;
    out += title.empty() ? "/>\n" : "><title>" + title + "</title></rect>\n";
  }
  void text(double x, double y, const std::string& s, const char* extra = "") {
    char b[120];
    std::snprintf(b, sizeof b, "<text x=\"%.1f\" y=\"%.1f\"%s>", x, y, extra);
    out += b + s + "</text>\n";
  }
};

// Intervals merged where the gap between them is under a pixel.
void drawBars(Svg& svg, std::vector<std::pair<double, double>> iv, double y, const char* fill) {
  std::sort(iv.begin(), iv.end());
  double px = (svg.t1 - svg.t0) / (kRight - kLeft);
  for (size_t i = 0; i < iv.size();) {
    double a = iv[i].first, b = iv[i].second;
    size_t j = i + 1;
    while (j < iv.size() && iv[j].first <= b + px) b = std::max(b, iv[j++].second);
    if (b >= svg.t0 && a <= svg.t1) svg.rect(svg.x(std::max(a, svg.t0)), svg.x(std::min(b, svg.t1)), y + 5, kLaneH - 10, fill);
    i = j;
  }
}

// A byte lane: each value line starts a character; its length is the shortest
// spacing seen (back-to-back characters), at most 2 ms.
std::vector<std::pair<double, double>> byteIntervals(const Trace& tr) {
  std::vector<std::pair<double, double>> iv;
  double ch = 2e9;
  for (size_t i = 1; i < tr.events.size(); ++i)
    if (tr.events[i].first > tr.events[i - 1].first)
      ch = std::min(ch, double(tr.events[i].first - tr.events[i - 1].first));
  for (size_t i = 0; i < tr.events.size(); ++i)
    if (tr.events[i].first > 0 || i > 0) iv.push_back({double(tr.events[i].first), double(tr.events[i].first) + ch});
  return iv;
}

// Where a level signal is `active`, from its changes.
std::vector<std::pair<double, double>> levelIntervals(const Trace& tr, uint64_t active, double end) {
  std::vector<std::pair<double, double>> iv;
  bool on = false;
  double since = 0;
  for (const auto& [t, v] : tr.events) {
    if ((v == active) == on) continue;
    on = !on;
    if (on) since = double(t);
    else iv.push_back({since, double(t)});
  }
  if (on) iv.push_back({since, end});
  return iv;
}

const char* const kImageFill[] = {"#dddddd", "#9e9e9e", "#8e6bbf", "#3b82c4", "#2aa198", "#e8a33d", "#d33b3b", "#777777"};

std::string xmlEscape(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '<') r += "&lt;";
    else if (c == '>') r += "&gt;";
    else if (c == '&') r += "&amp;";
    else if (c == '"') r += "&quot;";
    else r += c;
  }
  return r;
}

double niceStep(double span) {
  double raw = span / 10, p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= raw) return m * p;
  return 10 * p;
}

std::string fmtSeconds(double s, double step) {
  int decimals = std::max(0, int(std::ceil(-std::log10(step) - 1e-9)));
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals, s);
  return b;
}

// ---------------------------------------------------------------- updates

// Page writes here are status writes, not image pages: the status page and
// the one after it (a second copy), 0x1000D000..0x1000D1FF.
constexpr uint32_t kStatusArea = BSL_STATUS_PAGE_ADDR, kStatusAreaLen = 2 * BSL_STATUS_PAGE_LEN;
bool isStatusWrite(uint64_t page) { return page >= kStatusArea && page < uint64_t{kStatusArea} + kStatusAreaLen; }

// The page of each flash operation, from target.flash_page (a bench's VCD;
// absent in others): the value it had at time t.
uint64_t pageAt(const Trace* pages, double t) {
  uint64_t v = 0;
  if (!pages) return v;
  for (const auto& [when, value] : pages->events) {
    if (double(when) > t) break;
    v = value;
  }
  return v;
}

// One update session of the PC: a burst of bytes on the PC line, what its
// headers asked for, and how it ended.
struct Update {
  double start = 0, end = 0;  // ps: first and last byte from the PC
  int partition = 0;          // from the select header (0: none seen)
  uint32_t length = 0, crc = 0;  // from the program header
  bool headerSeen = false;
  enum Outcome { Updated, Refused, Interrupted } outcome = Interrupted;
  uint8_t code = 0;      // Refused: the reply
  unsigned pages = 0;    // pages programmed into the partition
  // For the title: the partition and the outcome.
  std::string brief() const {
    std::string full = label();
    std::string where = partition ? "partition " + std::to_string(partition) : std::string("no partition named");
    return where + full.substr(full.rfind(": "));
  }
  std::string label() const {
    char b[160];
    std::string what = partition ? "partition " + std::to_string(partition) : std::string("no partition named");
    if (headerSeen) {
      std::snprintf(b, sizeof b, ", image %u bytes CRC 0x%08X", length, crc);
      what += b;
    }
    if (outcome == Updated) return what + ": updated";
    if (outcome == Refused) {
      std::snprintf(b, sizeof b, ": refused (0x%02X)", code);
      return what + b;
    }
    return what + ": interrupted" + (pages ? " after " + std::to_string(pages) + " page(s)" : std::string());
  }
};

bool isRefusal(uint64_t reply) {
  return reply == BSL_ERR_PARTITION || reply == BSL_ERR_TIMEOUT || (reply >= BSL_ERR_PROTECTION && reply <= 0xFE);
}

// Sessions are bursts of PC bytes with less than this between them.
constexpr double kSessionGapPs = 1.5e12;

std::vector<Update> findUpdates(const Vcd& vcd, double endPs) {
  std::vector<Update> ups;
  const Trace* pc = find(vcd, "gateway.uart_rx");
  if (!pc) return ups;
  const Trace* back = find(vcd, "gateway.uart_tx");
  const Trace* pages = find(vcd, "target.flash_page");
  const Trace* program = find(vcd, "target.flash_program");
  std::vector<std::pair<double, uint64_t>> bytes;
  for (size_t i = 0; i < pc->events.size(); ++i)
    if (pc->events[i].first > 0 || i > 0) bytes.push_back({double(pc->events[i].first), pc->events[i].second});
  for (size_t i = 0; i < bytes.size();) {
    size_t j = i + 1;
    while (j < bytes.size() && bytes[j].first - bytes[j - 1].first < kSessionGapPs) ++j;
    Update u;
    u.start = bytes[i].first;
    u.end = bytes[j - 1].first;
    // Headers: 16 bytes, type 0, a mode, the value, zeros, the checksum.
    for (size_t k = i; k + BSL_HEADER_LEN <= j; ++k) {
      uint8_t h[BSL_HEADER_LEN];
      for (size_t n = 0; n < BSL_HEADER_LEN; ++n) h[n] = uint8_t(bytes[k + n].second);
      if (h[0] != BSL_BLOCK_HEADER || h[15] != bsl_header_checksum(h)) continue;
      if (h[1] == BSL_MODE_SELECT_PARTITION && !u.partition && (h[2] == 1 || h[2] == 2)) {
        bool zeros = true;
        for (size_t n = 3; n < 15; ++n) zeros = zeros && h[n] == 0;
        if (zeros) u.partition = h[2];
      } else if (h[1] == BSL_MODE_PROGRAM && !u.headerSeen) {
        uint32_t addr = bsl_be32(h + 2);
        if (addr != BSL_PARTITION1_START && addr != BSL_PARTITION2_START) continue;
        u.headerSeen = true;
        u.length = bsl_be32(h + BSL_HEADER_LENGTH_AT);
        u.crc = bsl_be32(h + BSL_HEADER_CRC_AT);
        if (!u.partition) u.partition = addr == BSL_PARTITION1_START ? 1 : 2;
      }
    }
    // Until the next session (or a little after the last byte): pages and
    // status writes of the target, replies to the PC.
    const double until = j < bytes.size() ? bytes[j].first : std::min(endPs, u.end + kSessionGapPs);
    bool status = false;
    if (program) {
      for (const auto& [t, v] : program->events) {
        if (v != 1 || double(t) < u.start || double(t) > until) continue;
        uint64_t page = pageAt(pages, double(t));
        if (isStatusWrite(page)) status = true;
        else if (page >= BSL_PARTITION1_START && page < BSL_PARTITION2_START + BSL_PARTITION_SIZE) ++u.pages;
      }
    }
    if (back)
      for (const auto& [t, v] : back->events)
        if (double(t) >= u.start && double(t) <= until && isRefusal(v) && !u.code) u.code = uint8_t(v);
    u.outcome = status ? Update::Updated : u.code ? Update::Refused : Update::Interrupted;
    // Bytes that never named a partition or an image are no update (a terminal, a probe).
    if (u.partition || u.headerSeen) ups.push_back(u);
    i = j;
  }
  return ups;
}

const char* outcomeFill(Update::Outcome o) {
  return o == Update::Updated ? "#2e9e4f" : o == Update::Refused ? "#d33b3b" : "#e8a33d";
}

}  // namespace

int plot(const std::string& in, std::string out, const std::string& givenTitle) {
  Vcd vcd;
  std::string error;
  if (!readVcd(in, vcd, error)) {
    std::fprintf(stderr, "xmc-twin plot: %s\n", error.c_str());
    return 1;
  }
  struct Lane {
    std::string label;
    const Trace* tr;
    enum Kind { Bytes, Low, High, Image, Status, Updates } kind;
    const char* fill;
  };
  std::vector<Lane> lanes;
  auto add = [&](const char* label, const char* name, Lane::Kind kind, const char* fill) {
    if (const Trace* tr = find(vcd, name)) lanes.push_back({label, tr, kind, fill});
  };
  add("UART PC \xe2\x86\x92 gateway", "gateway.uart_rx", Lane::Bytes, "#3b82c4");
  add("UART gateway \xe2\x86\x92 PC", "gateway.uart_tx", Lane::Bytes, "#2aa198");
  if (find(vcd, "gateway.spi_sel")) add("SPI (gateway select)", "gateway.spi_sel", Lane::Low, "#8e6bbf");
  else add("SPI (target select)", "target.spi_sel", Lane::Low, "#8e6bbf");
  add("target image", "target.image", Lane::Image, "");
  add("flash erase", "target.flash_erase", Lane::High, "#d33b3b");
  add("flash program", "target.flash_program", Lane::High, "#e8a33d");
  // With the pages known, status writes get their own lane, apart from image pages.
  const Trace* pages = find(vcd, "target.flash_page");
  const Trace* program = find(vcd, "target.flash_program");
  std::vector<std::pair<double, double>> pageWrites, statusWrites;
  if (pages && program) {
    for (const auto& [a, b] : levelIntervals(*program, 1, double(vcd.end)))
      (isStatusWrite(pageAt(pages, a)) ? statusWrites : pageWrites).push_back({a, b});
    lanes.push_back({"status page writes", program, Lane::Status, "#2e9e4f"});
  }
  const std::vector<Update> updates = findUpdates(vcd, double(vcd.end));
  if (!updates.empty()) lanes.insert(lanes.begin(), {"updates", nullptr, Lane::Updates, ""});
  if (lanes.empty()) {
    std::fprintf(stderr,
                 "xmc-twin plot: %s: no known signals (expected gateway.uart_rx/uart_tx/spi_sel, target.image, "
                 "target.flash_erase/flash_program: a VCD of `xmc-twin bench --vcd`)\n",
                 in.c_str());
    return 1;
  }
  if (out.empty()) {
    out = in;
    size_t dot = out.rfind('.');
    if (dot != std::string::npos && out.find('/', dot) == std::string::npos) out.erase(dot);
    out += ".svg";
  }

  Svg svg;
  svg.t0 = 0;
  svg.t1 = std::max<double>(double(vcd.end), 1e6);
  double height = kTop + kLaneH * double(lanes.size()) + 60;
  char b[300];
  std::snprintf(b, sizeof b,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"%.0f\" viewBox=\"0 0 1200 %.0f\" "
                "font-family=\"sans-serif\" font-size=\"12\">\n",
                height, height);
  svg.out += b;
  svg.out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  // The title says what ran: given, or the updates found (else the file).
  std::string title = givenTitle;
  if (title.empty() && !updates.empty()) {
    title = std::to_string(updates.size()) + (updates.size() == 1 ? " update: " : " updates: ");
    for (size_t k = 0; k < updates.size(); ++k) title += (k ? "; " : "") + updates[k].brief();
  }
  if (title.empty()) title = in.substr(in.rfind('/') == std::string::npos ? 0 : in.rfind('/') + 1);
  svg.text(10, 22, xmlEscape(title) + " (" + fmtSeconds(svg.t1 / 1e12, 0.001) + " s)",
           " font-size=\"14\" font-weight=\"bold\"");

  for (size_t i = 0; i < lanes.size(); ++i) {
    const Lane& l = lanes[i];
    double y = kTop + kLaneH * double(i);
    svg.out += "<g class=\"lane\" id=\"lane-" + std::to_string(i) + "\">\n";
    svg.rect(kLeft, kRight, y + 2, kLaneH - 4, i % 2 ? "#fafafa" : "#f2f2f2");
    svg.text(10, y + kLaneH / 2 + 4, l.label);
    switch (l.kind) {
      case Lane::Bytes: drawBars(svg, byteIntervals(*l.tr), y, l.fill); break;
      case Lane::Low: drawBars(svg, levelIntervals(*l.tr, 0, svg.t1), y, l.fill); break;
      case Lane::High:
        drawBars(svg, l.tr == program && pages ? pageWrites : levelIntervals(*l.tr, 1, svg.t1), y, l.fill);
        break;
      case Lane::Status: drawBars(svg, statusWrites, y, l.fill); break;
      case Lane::Updates:
        // One mark per session: partition, image, outcome, named inside when it fits.
        for (size_t k = 0; k < updates.size(); ++k) {
          const Update& u = updates[k];
          double x0 = svg.x(u.start), x1 = std::max(svg.x(u.end), x0 + 4);
          std::string name = std::to_string(k + 1) + ": " + u.label();
          svg.rect(x0, x1, y + 4, kLaneH - 8, outcomeFill(u.outcome), xmlEscape(name));
          std::string shortName = std::to_string(k + 1) + ": P" + std::to_string(u.partition) + " " +
                                  (u.outcome == Update::Updated   ? std::string("updated")
                                   : u.outcome == Update::Refused ? "refused"
                                                                  : "interrupted");
          if (x1 - x0 > 7.0 * double(shortName.size()) + 6)
            svg.text(x0 + 3, y + kLaneH / 2 + 4, xmlEscape(shortName), " fill=\"white\"");
        }
        break;
      case Lane::Image: {
        // One segment per stretch of one image, named inside when it fits.
        const auto& ev = l.tr->events;
        for (size_t k = 0; k < ev.size(); ++k) {
          double a = double(ev[k].first), e = k + 1 < ev.size() ? double(ev[k + 1].first) : svg.t1;
          if (e <= a && k + 1 < ev.size()) continue;
          uint64_t v = std::min<uint64_t>(ev[k].second, 7);
          double x0 = svg.x(a), x1 = svg.x(e);
          // The names the trace gives its codes (the bench's are the map's areas); a code it leaves unnamed by number.
          auto named = vcd.imageNames.find(ev[k].second);
          std::string name =
              xmlEscape(named != vcd.imageNames.end() ? named->second : "image " + std::to_string(ev[k].second));
          svg.rect(x0, x1, y + 4, kLaneH - 8, kImageFill[v], name);
          if (x1 - x0 > 7.0 * double(name.size()) + 6)
            svg.text(x0 + 3, y + kLaneH / 2 + 4, name, v == 0 ? "" : " fill=\"white\"");
        }
        break;
      }
    }
    svg.out += "</g>\n";
  }

  // Time axis in seconds.
  double axisY = kTop + kLaneH * double(lanes.size()) + 8;
  std::snprintf(b, sizeof b, "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"black\"/>\n", kLeft, axisY,
                kRight, axisY);
  svg.out += b;
  double step = niceStep((svg.t1 - svg.t0) / 1e12);
  for (int k = 0; double(k) * step * 1e12 <= svg.t1 * (1 + 1e-9); ++k) {
    double s = double(k) * step;
    double x = svg.x(s * 1e12);
    std::snprintf(b, sizeof b, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n", x, axisY, x,
                  axisY + 5);
    svg.out += b;
    svg.text(x - 8, axisY + 18, fmtSeconds(s, step));
  }
  svg.text(kRight - 60, axisY + 36, "time (s)");
  svg.out += "</svg>\n";

  if (!writeFileAtomic(out, svg.out, error)) {
    std::fprintf(stderr, "xmc-twin plot: %s\n", error.c_str());
    return 1;
  }
  std::printf("xmc-twin plot: %s: %zu lanes, %s s, %.1f KB\n", out.c_str(), lanes.size(),
              fmtSeconds(svg.t1 / 1e12, 0.001).c_str(), double(svg.out.size()) / 1024.0);
  for (size_t k = 0; k < updates.size(); ++k)
    std::printf("  update %zu at %.3f s: %s\n", k + 1, updates[k].start / 1e12, updates[k].label().c_str());
  return 0;
}

}  // namespace twin::app
