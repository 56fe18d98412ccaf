/*
 * Shows the usable tokens in a list and hands back the slot of the selected row. The entries are
 * collected before the dialog opens, so a token that comes or goes while it is open does not alter
 * the list. Selection runs through LVN_ITEMCHANGED: each change updates the OK button and the
 * remembered slot, which is read after the dialog has ended.
 */
#include "ui/token_select_dialog.h"

#include <commctrl.h>

#include <vector>

#include "ui/dialog.h"
#include "ui/resources/resource_ids.h"
#include "ui/ui_texts.h"

namespace qx {
namespace {

struct TokenEntry {
  CK_SLOT_ID slot;
  std::string name;
  std::string serial;
};

// The texts are copied out under each slot's mutex, so the dialog never touches a slot.
std::vector<TokenEntry> CollectTokens(std::span<Slot* const> candidates) {
  std::vector<TokenEntry> tokens;
  for (Slot* slot : candidates) {
    const SlotLockGuard lock(*slot);
    // A slot that cannot be locked or refreshed is left out without failing the others.
    if (!lock || slot->RefreshObjects() != CKR_OK) continue;
    TokenEntry token = {slot->Id(), slot->Card()->LabelText(), slot->Card()->SerialText()};
    if (!token.name.empty() && !token.serial.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

class TokenSelectDialog final : public Dialog {
 public:
  explicit TokenSelectDialog(std::vector<TokenEntry> tokens)
      : Dialog(IDD_TOKEN_SELECT, nullptr), tokens_(std::move(tokens)) {}

  [[nodiscard]] CK_SLOT_ID Chosen() const { return chosen_; }

 private:
  void OnInitDialog() override {
    SetWindowTextA(Control(IDC_TOKEN_PROMPT), Text(kTextSelectPrompt).c_str());
    SetUpColumns();
    FillList();
  }

  void OnOK() override { End(IDOK); }

  void OnNotify(const NMHDR& notification) override {
    if (notification.idFrom == IDC_TOKEN_LIST && notification.code == LVN_ITEMCHANGED) {
      OnItemChanged();
    }
  }

  void OnItemChanged() {
    // The notification also comes when a row loses its selection; the search then finds -1, and OK
    // is disabled until another row is selected.
    const int row = ListView_GetNextItem(List(), -1, LVNI_SELECTED);
    EnableWindow(Control(IDOK), row >= 0);
    // FillList adds the rows in the order of tokens_, so a row number is also an index.
    if (row >= 0) chosen_ = tokens_.at(static_cast<size_t>(row)).slot;
  }

  void SetUpColumns() {
    constexpr int kMarginWidth = 35;
    constexpr int kNameWidth = 100;
    RECT client{};
    GetClientRect(List(), &client);
    AddColumn(0, " ", kMarginWidth);
    AddColumn(1, Text(kTextNameColumn), kNameWidth);
    // The serial number gets the rest: a client width of 400 leaves 265.
    AddColumn(2, Text(kTextSerialColumn), client.right - kMarginWidth - kNameWidth);
    ListView_SetExtendedListViewStyle(List(), LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
  }

  void AddColumn(int index, std::string header, int width) {
    LVCOLUMNA column{};
    column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH;
    column.fmt = LVCFMT_LEFT;
    column.cx = width;
    column.pszText = header.data();
    ListView_InsertColumn(List(), index, &column);
  }

  void FillList() {
    LVITEMA row{};
    for (TokenEntry& token : tokens_) {
      // The row is inserted blank and column 0 stays empty; the texts go into columns 1 and 2.
      ListView_InsertItem(List(), &row);
      ListView_SetItemText(List(), row.iItem, 1, token.name.data());
      ListView_SetItemText(List(), row.iItem, 2, token.serial.data());
      ++row.iItem;
    }
    constexpr UINT kChosen = LVIS_SELECTED | LVIS_FOCUSED;
    // Selecting the first row triggers OnItemChanged, which sets chosen_. With an empty list
    // nothing is selected and chosen_ stays 0.
    ListView_SetItemState(List(), 0, kChosen, kChosen);
  }

  [[nodiscard]] HWND List() const { return Control(IDC_TOKEN_LIST); }

  std::vector<TokenEntry> tokens_;
  CK_SLOT_ID chosen_ = 0;
};

}  // namespace

DWORD RunTokenSelectDialog(std::span<Slot* const> candidates, CK_SLOT_ID& chosen) {
  if (candidates.empty()) return static_cast<DWORD>(NTE_FAIL);

  const INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&controls);
  TokenSelectDialog dialog(CollectTokens(candidates));
  const INT_PTR result = dialog.DoModal();
  if (result == IDCANCEL) return ERROR_CANCELLED;
  chosen = result == IDOK ? dialog.Chosen() : 0;
  return ERROR_SUCCESS;
}

}  // namespace qx
