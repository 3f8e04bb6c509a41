/*
 * Builds the metrics text front to back in one string, one metric after another, because the
 * format wants all series of a metric together under its HELP and TYPE lines. In MetricsText one
 * lambda writes those two lines and another a series, both appending to the same string, so the
 * order of calls is the order of the output. Port and fault names pass through LabelValue, which
 * asks Utf8Length what may be copied as it stands. No state is kept between calls.
 */
#include "send_metrics.h"

#include <cstdio>

namespace pjsend {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  unsigned min = 0;
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms; `min` is the smallest
  // code point that needs n bytes.
  if (b >= 0xC2 && b <= 0xDF) n = 2, min = 0x80;
  if (b >= 0xE0 && b <= 0xEF) n = 3, min = 0x800;
  if (b >= 0xF0 && b <= 0xF4) n = 4, min = 0x10000;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three, 0x07
  // for four.
  unsigned cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is refused as overlong; surrogates are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The remainder is padded to three digits: 1050 ms gives "1.050", not "1.50".
std::string Seconds(std::chrono::milliseconds ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms.count() / 1000),
                static_cast<long long>(ms.count() % 1000));
  return text;
}

}  // namespace

std::string LabelValue(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Length(text, i);
    if (n == 0) {
      // Steps over one byte only, so a valid character right after a broken sequence is kept; a
      // sequence cut after two bytes gives two marks.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string MetricsText(const std::vector<std::string>& ports,
                        const std::vector<TPortFacts>& facts) {
  std::string out;
  auto family = [&](const char* name, const char* help) {
    // Written even when no port has a value, so a metric may stand without series.
    out += std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + " gauge\n";
  };
  auto series = [&](const char* name, std::size_t i, const std::string& more,
                    const std::string& value) {
    out += std::string(name) + "{port=\"" + LabelValue(ports[i]) + '"' + more + "} " + value + '\n';
  };
  // Bounds every loop below, so an index is valid in both vectors.
  const std::size_t n = std::min(ports.size(), facts.size());

  family("projector_up", "Whether the projector answered its queries (1) or not (0).");
  for (std::size_t i = 0; i < n; ++i) series("projector_up", i, "", facts[i].answered ? "1" : "0");

  family("projector_power_on", "Whether the projector is on (1) or in standby (0).");
  for (std::size_t i = 0; i < n; ++i) {
    if (facts[i].answered && facts[i].status) {
      series("projector_power_on", i, "", facts[i].status->power ? "1" : "0");
    }
  }

  family("projector_fault", "Whether the projector reports the fault (1) or not (0).");
  for (std::size_t i = 0; i < n; ++i) {
    if (!facts[i].answered || !facts[i].faults) continue;
    for (const TFault& f : kFaults) {
      bool set = false;
      // Compares addresses, not names: the facts must point into kFaults itself, as a copied
      // TFault would count as not set.
      for (const TFault* g : *facts[i].faults) set = set || g == &f;
      series("projector_fault", i, ",fault=\"" + LabelValue(f.name) + '"', set ? "1" : "0");
    }
  }

  family("projector_lamp_seconds", "How long the lamp has been lit, in seconds.");
  for (std::size_t i = 0; i < n; ++i) {
    if (facts[i].answered && facts[i].info) {
      series("projector_lamp_seconds", i, "", std::to_string(facts[i].info->lampSeconds));
    }
  }

  family("projector_filter_seconds", "How long the filter has been in use, in seconds.");
  for (std::size_t i = 0; i < n; ++i) {
    if (facts[i].answered && facts[i].info) {
      series("projector_filter_seconds", i, "", std::to_string(facts[i].info->filterSeconds));
    }
  }

  family("projector_answer_seconds",
         "How long the projector took to answer its queries, in seconds, summed.");
  for (std::size_t i = 0; i < n; ++i) {
    if (facts[i].answered) series("projector_answer_seconds", i, "", Seconds(facts[i].answerTime));
  }
  return out;
}

}  // namespace pjsend
