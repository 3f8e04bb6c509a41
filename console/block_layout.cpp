#include "block_layout.h"

#include <QTextLayout>

// Qt's own record of a block: not public, and bound to the Qt version built
// against (the private headers come with the same Qt package).
#include <QtGui/private/qtextdocument_p.h>

namespace {

const QTextBlockData* BlockData(const QTextBlock& block) {
  const QTextDocumentPrivate* doc = QTextDocumentPrivate::get(block);
  return doc != nullptr ? doc->blockMap().fragment(block.fragmentIndex()) : nullptr;
}

}  // namespace

bool HasBlockLayout(const QTextBlock& block) {
  const QTextBlockData* data = block.isValid() ? BlockData(block) : nullptr;
  return data != nullptr && data->layout != nullptr;
}

void FreeBlockLayout(const QTextBlock& block) {
  const QTextBlockData* data = block.isValid() ? BlockData(block) : nullptr;
  if (data == nullptr) return;
  delete data->layout;  // mutable: Qt creates it on demand from const blocks too
  data->layout = nullptr;
}
