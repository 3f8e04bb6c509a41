#include "icon_theme_cache.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QIcon>

#include <cstring>
#include <optional>

namespace {

// The theme every theme falls back to.
const QString kFallbackTheme = QStringLiteral("hicolor");

// An icon-theme.cache, read as Qt reads it: big-endian fields; a header of
// version (16 bits), minor version, hash offset and folder list offset; the
// hash a bucket count and bucket offsets, each bucket a chain of (next,
// name offset, image list offset).
class TGtkCache {
 public:
  explicit TGtkCache(QByteArray data) : data_(std::move(data)) {}

  std::optional<quint32> Read32(quint32 at) const { return ReadBigEndian(at, 4); }
  std::optional<quint32> Read16(quint32 at) const { return ReadBigEndian(at, 2); }
  // A NUL-terminated string at `at`, if the data holds one there.
  std::optional<QByteArray> String(quint32 at) const {
    if (at >= static_cast<quint32>(data_.size())) return std::nullopt;
    const char* begin = data_.constData() + at;
    const void* end = std::memchr(begin, 0, static_cast<std::size_t>(data_.size()) - at);
    if (end == nullptr) return std::nullopt;
    return QByteArray(begin, static_cast<const char*>(end) - begin);
  }

  // The folders the cache lists; none when it cannot be read whole.
  std::optional<QList<QByteArray>> Folders() const {
    const std::optional<quint32> list = Read32(8);
    if (!list) return std::nullopt;
    const std::optional<quint32> count = Read32(*list);
    if (!count) return std::nullopt;
    QList<QByteArray> folders;
    for (quint32 i = 0; i < *count; ++i) {
      const std::optional<quint32> at = Read32(*list + 4 + 4 * i);
      if (!at) return std::nullopt;
      std::optional<QByteArray> name = String(*at);
      if (!name) return std::nullopt;
      folders.append(*name);
    }
    return folders;
  }

  // Whether the cache names the icon; none when it cannot tell.
  std::optional<bool> Names(const QByteArray& icon) const {
    if (icon.isEmpty()) return std::nullopt;
    quint32 hash = static_cast<quint32>(static_cast<signed char>(icon[0]));
    for (qsizetype i = 1; i < icon.size(); ++i) {
      hash = (hash << 5) - hash + static_cast<quint32>(static_cast<signed char>(icon[i]));
    }
    const std::optional<quint32> table = Read32(4);
    if (!table) return std::nullopt;
    const std::optional<quint32> buckets = Read32(*table);
    if (!buckets || *buckets == 0) return std::nullopt;
    std::optional<quint32> entry = Read32(*table + 4 + (hash % *buckets) * 4);
    if (!entry) return std::nullopt;
    // A chain ends at an entry that cannot be in the data (0xFFFFFFFF as
    // written); one that loops is no cache to trust.
    const auto size = static_cast<quint32>(data_.size());
    for (int steps = 0; *entry > 0 && size >= 12 && *entry <= size - 12; ++steps) {
      if (steps > 1 << 20) return std::nullopt;
      const std::optional<quint32> nameAt = Read32(*entry + 4);
      if (!nameAt) return std::nullopt;
      const std::optional<QByteArray> name = String(*nameAt);
      if (!name) return std::nullopt;
      if (*name == icon) return true;
      entry = Read32(*entry);
      if (!entry) return std::nullopt;
    }
    return false;
  }

 private:
  std::optional<quint32> ReadBigEndian(quint32 at, quint32 bytes) const {
    const auto size = static_cast<quint32>(data_.size());
    if (at > size || size - at < bytes) return std::nullopt;
    quint32 value = 0;
    for (quint32 i = 0; i < bytes; ++i) value = (value << 8) | static_cast<uchar>(data_[at + i]);
    return value;
  }

  QByteArray data_;
};

// Whether the theme folder's cache is one Qt trusts and lists none of names.
bool CacheLacks(const QString& folder, const QStringList& names) {
  const QFileInfo cacheInfo(folder + QStringLiteral("/icon-theme.cache"));
  if (!cacheInfo.exists()) return false;
  const QDateTime cacheTime = cacheInfo.lastModified();
  if (cacheTime < QFileInfo(folder).lastModified()) return false;
  QFile file(cacheInfo.absoluteFilePath());
  if (!file.open(QIODevice::ReadOnly)) return false;
  const TGtkCache cache(file.readAll());
  const std::optional<quint32> version = cache.Read16(0);
  if (!version || *version != 1) return false;
  const std::optional<QList<QByteArray>> folders = cache.Folders();
  if (!folders) return false;
  for (const QByteArray& sub : *folders) {
    const QString path = folder + u'/' + QString::fromUtf8(sub);
    if (cacheTime < QFileInfo(path).lastModified()) return false;
  }
  for (const QString& name : names) {
    const std::optional<bool> named = cache.Names(name.toUtf8());
    if (!named || *named) return false;
  }
  return true;
}

}  // namespace

bool IconThemesSurelyLack(const QStringList& names) {
  if (QIcon::themeName() != kFallbackTheme) return false;
  const QString fallback = QIcon::fallbackThemeName();
  if (!fallback.isEmpty() && fallback != kFallbackTheme) return false;
  // Unthemed icons, looked for in these folders when no theme has one.
  for (const QString& path : QIcon::fallbackSearchPaths()) {
    if (path.startsWith(u':')) return false;
    for (const QString& name : names) {
      for (const char* suffix : {".png", ".xpm", ".svg"}) {
        if (QFileInfo::exists(path + u'/' + name + QLatin1String(suffix))) return false;
      }
    }
  }
  for (const QString& path : QIcon::themeSearchPaths()) {
    const QString folder = path + u'/' + kFallbackTheme;
    if (!QFileInfo(folder).isDir()) continue;
    // Resources have no cache; a theme there is Qt's to search.
    if (folder.startsWith(u':')) return false;
    QFile index(folder + QStringLiteral("/index.theme"));
    if (index.open(QIODevice::ReadOnly) && index.readAll().contains("Inherits")) return false;
    if (!CacheLacks(folder, names)) return false;
  }
  return true;
}
