// The ids of the dialogs and their controls. They are also the keys of their texts in a language
// file, so they never change.
#pragma once

#define IDD_TOKEN_SELECT 106
#define IDC_TOKEN_LIST 1002
#define IDC_TOKEN_PROMPT 1013
#define IDI_TOKEN 2003

#define IDD_PIN_VERIFY 107
#define IDC_PIN_FIELD 1000
#define IDC_PIN_EXPLANATION 1010
#define IDC_PIN_LABEL 1011
#define IDC_LOGIN 2000
#define IDC_PIN_CANCEL 2001
#define IDI_PADLOCK 1002
