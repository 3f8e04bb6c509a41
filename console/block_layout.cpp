#include "block_layout.h"

#include <QTextLayout>

#include <cstring>

// Qt's own record of a block: not public, and bound to the Qt version built
// against (the private headers come with the same Qt package).
#include <QtGui/private/qtextdocument_p.h>

namespace {

// The Qt release these records were compiled for, in a section of its own:
// the package check finds it in the program and requires the package to
// depend on exactly that Qt ABI.
[[gnu::used, gnu::section("pj_qt_private_abi")]] const char kBuiltQt[] = QT_VERSION_STR;

bool& Usable() {
  static bool usable = SameQtRelease(qVersion(), kBuiltQt);
  return usable;
}

const QTextBlockData* BlockData(const QTextBlock& block) {
  const QTextDocumentPrivate* doc = QTextDocumentPrivate::get(block);
  return doc != nullptr ? doc->blockMap().fragment(block.fragmentIndex()) : nullptr;
}

}  // namespace

bool SameQtRelease(const char* running, const char* built) {
  return running != nullptr && built != nullptr && std::strcmp(running, built) == 0;
}

bool UseRunningQt(const char* running) {
  Usable() = SameQtRelease(running, kBuiltQt);
  return Usable();
}

bool HasBlockLayout(const QTextBlock& block) {
  if (!SameQtRelease(qVersion(), kBuiltQt)) return true;  // cannot look
  const QTextBlockData* data = block.isValid() ? BlockData(block) : nullptr;
  return data != nullptr && data->layout != nullptr;
}

void FreeBlockLayout(const QTextBlock& block) {
  if (!Usable()) return;
  const QTextBlockData* data = block.isValid() ? BlockData(block) : nullptr;
  if (data == nullptr) return;
  delete data->layout;  // mutable: Qt creates it on demand from const blocks too
  data->layout = nullptr;
}
