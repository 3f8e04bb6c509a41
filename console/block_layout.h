#pragma once
// A text block's layout: the rows and shaping state Qt keeps for a block
// once it has been shown, about 1 KB for a line of 64 bytes, for as long as
// the block exists. Qt offers no public way to drop it short of laying out
// the whole document again, which leaves an empty layout on every block.
//
// Dropping it goes through Qt's private records, whose shape is only known
// for the very Qt release this program was built against. On any other
// release the layouts stay as Qt keeps them.

#include <QTextBlock>

// Whether a program built against Qt `built` may read the private records
// of Qt `running`: only when both are the same release ("6.4.2").
bool SameQtRelease(const char* running, const char* built);

// Decides, from the release of the Qt running (qVersion(); tests pass
// another), whether FreeBlockLayout drops layouts from now on, and returns
// that. Until first called, the decision is taken from qVersion().
bool UseRunningQt(const char* running);

// Whether the block holds a layout now. Reads the private records, so
// only meaningful on the Qt built against; elsewhere it answers true.
bool HasBlockLayout(const QTextBlock& block);

// Drops the block's layout; Qt makes a new one when the block is next laid
// out. The block's row count, and so every scroll position, stays. Does
// nothing on a Qt other than the one built against.
void FreeBlockLayout(const QTextBlock& block);
