// The texts that are not in the dialog templates. Their spelling is part of the product; a language
// file can replace any of them.
#pragma once

#include "ui/language_texts.h"

namespace qx {

inline constexpr UiText kTextSelectPrompt = {1007, "Select a USB Key to continue operate:"};
inline constexpr UiText kTextNameColumn = {10000, "Name"};
inline constexpr UiText kTextSerialColumn = {10001, "Serial Number"};

inline constexpr UiText kTextLoginCaption = {20001, "Initial Password Verfication"};
inline constexpr UiText kTextLengthCaption = {20001, "PIN Verfication"};
inline constexpr UiText kTextPinBlocked = {20002, "USBKEY PIN has been blocked!"};
inline constexpr UiText kTextWrongPin = {20003, "User Pin is Wrong! Retry times :"};
inline constexpr UiText kTextPinLength = {
    20004, "The PIN length is out of range, please check and reinput!"};
inline constexpr UiText kTextPinInvalid = {
    20005, "The initial password has invalid charactors, please check and reinput!"};
inline constexpr UiText kTextPinLengthRefused = {
    20006, "The initial password's length is out of range, please check and reinput!"};
inline constexpr UiText kTextTokenRemoved = {20007, "The token has been removed!"};
// A3 AC is a full-width comma in code page 936.
inline constexpr UiText kTextUnknownError = {
    20008, "Some unknown error has occured\xA3\xACplease retry or cancel!"};

}  // namespace qx
