// The connect dialog's search state (listener, probes, the combo box's entries) and the
// control request's count-down.
#include "monitor/connectdlg.h"

#include "datamodel/records/inforecords.h"
#include "foundation/core/wformat.h"
#include "transport/inetaddress.h"
#include "transport/udp.h"

namespace monitor {

ManagerSearch::ManagerSearch(nrManagerApi* api, uint16_t answerPort) : api_(api), answerPort_(answerPort) {}

ManagerSearch::~ManagerSearch() {
  // The abort has to come before the reset, because the reset waits for the listener's thread to
  // finish.
  if (listener_ != nullptr) listener_->Abort();
  listener_.reset();  // joins the listener's thread
}

bool ManagerSearch::Start(uint16_t port, std::wstring* error) {
  // Cleared first, so that each failing return below leaves the search switched off; only the end
  // of the method sets it again.
  active_ = false;
  names_.clear();
  port_ = port;
  if (api_ == nullptr) return false;
  try {
    if (listener_ == nullptr) {
      const short family = GInetAddress(static_cast<const wchar_t*>(nullptr)).Family();
      // The listener is kept in a local until its Start has succeeded. If that throws, listener_
      // stays null and the next search tries to open the port again; once made, the same listener
      // serves later searches.
      auto listener = std::make_unique<UDPSession2010>(family, answerPort_);
      listener->Start();
      listener_ = std::move(listener);
    }
    api_->SearchManagers(port, listener_.get());
  } catch (int code) {
    if (error != nullptr) *error = fc::WFormat(L"The search listener could not be opened on UDP port %u (error %d).",
                                               static_cast<unsigned>(answerPort_), code);
    return false;
  } catch (doZad* failed) {
    const wchar_t* reason = failed != nullptr ? failed->GetErrorText() : nullptr;
    if (error != nullptr) *error = reason != nullptr ? reason : L"The search could not be sent.";
    return false;
  } catch (...) {
    if (error != nullptr) *error = L"The search could not be sent.";
    return false;
  }
  active_ = true;
  return true;
}

bool ManagerSearch::Tick() {
  if (!active_ || listener_ == nullptr || api_ == nullptr) return false;
  std::vector<std::wstring> addresses;
  {
    SimpleLockGuard guard(listener_->answers);
    // Only the counts are compared. With 3 answers and 2 names, all three addresses are asked
    // again and the list is built anew, while equal counts end the tick without a probe.
    if (listener_->answers.Count() == static_cast<int>(names_.size())) return false;
    for (int i = 0; i < listener_->answers.Count(); ++i) addresses.push_back(listener_->answers[i].Address());
  }
  // The probes run outside the listener's lock, so its thread keeps collecting.
  names_.clear();
  for (const std::wstring& address : addresses) {
    tag_QstManagerInfo info{};
    if (api_->ProbeManager(address.c_str(), port_, &info)) names_.push_back(info.SysInfo.ComputerName);
  }
  // This reports a rebuild, not a difference: the names may be the same as before when a probe
  // keeps failing.
  return true;
}

bool ControlCountdown::Tick(std::wstring* text) {
  // From 10, the first nine ticks give "09" down to "01" and return false. The tenth reaches 0,
  // leaves *text alone and returns true, as does each later tick, since the count stops at 0.
  if (count_ > 0) --count_;
  if (count_ > 0) {
    if (text != nullptr) *text = fc::WFormat(L"%02d", count_);
    return false;
  }
  return true;
}

}  // namespace monitor
