#pragma once
// Whether the icon theme in force surely has none of some icons, told from
// the themes' icon caches (icon-theme.cache, as gtk-update-icon-cache
// writes them) without loading the theme. Qt loads a theme by reading its
// index.theme whole: for hicolor, the theme Qt falls back to on a desktop
// without one, that is 650 sections, some milliseconds and most of a
// megabyte of heap, before a box with an OK button can show.
//
// True only when Qt's own lookup would find none of names either: the theme
// is hicolor, inherits nothing, no folder of unthemed icons has one, and each
// of its folders on the search paths has a cache that Qt trusts (as new as
// the folder and each folder it lists) and lists none of names. Anything
// else is false: then ask Qt.

#include <QStringList>

bool IconThemesSurelyLack(const QStringList& names);
