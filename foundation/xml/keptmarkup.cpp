#include "foundation/xml/keptmarkup.h"

nrXmlKeptMarkup::nrXmlKeptMarkup(std::string_view markup) {
  // The value is the markup between its first '<' and its last '>'.
  if (markup.size() >= 2) markup = markup.substr(1, markup.size() - 2);
  SetValue(std::string(markup));
}

TiXmlNode* nrXmlKeptMarkup::Clone() const {
  auto* clone = new nrXmlKeptMarkup(std::string_view());
  clone->SetValue(ValueStr());
  return clone;
}

const nrXmlKeptMarkup* nrXmlKeptMarkup::Of(const TiXmlNode& node) {
  return node.Type() == TiXmlNode::TINYXML_UNKNOWN ? dynamic_cast<const nrXmlKeptMarkup*>(&node) : nullptr;
}
