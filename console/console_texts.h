#pragma once
// Every text the console window shows or gives a screen reader, in one place:
// the code builds the window from these and the tests compare against them.
// The link's messages, shown in the error box, are in link_texts.h.

#include <QString>

namespace console_texts {

inline const QString kCaption = QStringLiteral("  test NEC Projector VTxx-LTxx");
// The tooltip of the window and of every control.
inline const QString kHint = QStringLiteral("посылка жестко забита");
inline const QString kStartupText =
    QStringLiteral("Тестовая утилита для NEC Projector VTxx-LTxx\nАвтор: Ворнилаев");

// The status bar: the connection panel, then the activity panel.
inline const QString kConnected = QStringLiteral("connected!");
inline const QString kNotConnected = QStringLiteral("not connected...");
inline const QString kRequestSent = QStringLiteral("запрос отослан...");

// The buttons' captions (also their accessible names).
inline const QString kSoundMuteOn = QStringLiteral("SOUND MUTE ON");
inline const QString kSoundMuteOff = QStringLiteral("SOUND MUTE OFF");
inline const QString kPictureMuteOn = QStringLiteral("PICTURE MUTE ON");
inline const QString kPictureMuteOff = QStringLiteral("PICTURE MUTE OFF");
inline const QString kPowerOn = QStringLiteral("on");
inline const QString kPowerOff = QStringLiteral("off");

// What a screen reader hears for controls without a text of their own, and
// what each status panel means.
inline const QString kPaneName = QStringLiteral("reply pane");
inline const QString kSelectorName = QStringLiteral("port selector");
inline const QString kConnectionPanel = QStringLiteral("connection");
inline const QString kActivityPanel = QStringLiteral("activity");

}  // namespace console_texts
