#pragma once
// The link's messages, as ESerialError::what() gives them (UTF-8). The
// console shows them in its error box; tests compare against these.

namespace link_texts {

inline constexpr const char* kOpenFailed = "Ошибка открытия порта";
inline constexpr const char* kNotCharDevice = "Неверный указатель. ";
inline constexpr const char* kAlreadyOpen = "Порт уже открыт";
inline constexpr const char* kNoReadThread = "Unable to create Read thread";
inline constexpr const char* kNoWriteThread = "Unable to create Write thread";

}  // namespace link_texts
