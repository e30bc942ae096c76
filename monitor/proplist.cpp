// The property sheet control: the model's rows as the ui layer's control shows them.
#include "monitor/proplist.h"

namespace monitor {

namespace {

// Colours are kept as the job files hold them: 0x00BBGGRR.
ui::Rgb ToRgb(uint32_t c) {
  // Red is the low byte: 0x00FF8000 gives red 0, green 0x80 and blue 0xFF. The top byte is
  // dropped.
  return ui::Rgb{static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
                 static_cast<uint8_t>((c >> 16) & 0xFF)};
}
uint32_t FromRgb(ui::Rgb c) { return c.r | (uint32_t{c.g} << 8) | (uint32_t{c.b} << 16); }

}  // namespace

// Both functions capture this and use control_, so the object must stay at its address. control_
// is declared before model_ and therefore exists first and is destroyed last.
CGPropList::CGPropList()
    : model_([this](const std::wstring& label) { return control_.LabelWidth(label); },
             [this](int row, int kind) { control_.PostChange(row, kind); }) {
  control_.SetSource(this);
}

ui::PropertyRow CGPropList::Property(int row) const {
  ui::PropertyRow out;
  const PropItem* item = model_.Item(row);
  // A row out of range yields a default-built PropertyRow instead of an error.
  if (item == nullptr) return out;
  out.label = item->label;
  out.kind = item->kind;
  out.labelFormat = item->labelFormat;
  out.value = model_.ValueText(row);
  out.colour = ToRgb(item->colour);
  out.font = ui::PropertyFont{item->font.face, item->font.height, item->font.weight, item->font.italic};
  out.values = item->values;
  out.selected = item->selected;
  out.editable = item->editable;
  // The first value is the current path, so the pattern follows the chosen file's extension.
  if (item->kind == kPropFile && !item->values.empty()) out.filePattern = CGPropListModel::FilePattern(item->values[0]);
  return out;
}

// Going through the model applies its kind check, modified flag and notification.
void CGPropList::PropertyColourChosen(int row, ui::Rgb colour) { model_.ChooseColour(row, FromRgb(colour)); }

void CGPropList::PropertyFontChosen(int row, const ui::PropertyFont& font) {
  model_.ChooseFont(row, PropFont{font.face, font.height, font.weight, font.italic});
}

}  // namespace monitor
