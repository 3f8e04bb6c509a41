#pragma once
// A text block's layout: the rows and shaping state Qt keeps for a block
// once it has been shown, about 1 KB for a line of 64 bytes, for as long as
// the block exists. Qt offers no public way to drop it short of laying out
// the whole document again, which leaves an empty layout on every block.

#include <QTextBlock>

// Whether the block holds a layout now.
bool HasBlockLayout(const QTextBlock& block);

// Drops the block's layout; Qt makes a new one when the block is next laid
// out. The block's row count, and so every scroll position, stays.
void FreeBlockLayout(const QTextBlock& block);
