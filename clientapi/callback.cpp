// The default bodies of the client callback: nothing happens, transfers go on.
#include "clientapi/callback.h"

bool doZadCallBack::Progress(int, int) { return false; }
void doZadCallBack::ProgressMsg(const wchar_t*) {}
void doZadCallBack::ManagerDown() {}
void doZadCallBack::Update() {}
void doZadCallBack::UpdateSpecific(uint32_t, wchar_t*) {}
void doZadCallBack::QueryControl(wchar_t*) {}
void doZadCallBack::QueueControl(wchar_t*) {}
void doZadCallBack::QueueControl() {}
void doZadCallBack::Panic() {}
void doZadCallBack::GrantControl(wchar_t*) {}
void doZadCallBack::DenyControl(wchar_t*) {}
