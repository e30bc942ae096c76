// Messages, queues and endpoints; see CoIpc.h.
#include "ipc/CoIpc.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"

namespace Conduit {

// Moves messages between threads through named queues. A sender fills a Message and passes it to a
// queue; the receiving Base takes it out, rewinds it, runs the virtual handleMessage() and deletes
// it. A Message uses one offset for both writing and reading, hence the rewind between them. Proxy
// uses the same path to tell an Object the name of its own queue, by which the Object looks that
// queue up and lists it.
CoIpc::Message::Message(int id) : id_(id), data_(inline_) {}

CoIpc::Message::~Message() {
  if (data_ != inline_) std::free(data_);
}

void CoIpc::Message::checkSize(int needed) {
  CO_CHECK(needed >= 0);
  if (needed <= size_) return;
  CO_CHECK(needed <= 0x7fffff80);
  // Rounds up to whole blocks of 128: 129 bytes give 256. The limit checked above keeps the
  // addition within an int.
  int grown = (needed + INLINE_SIZE - 1) / INLINE_SIZE * INLINE_SIZE;
  if (data_ == inline_) {
    char* heap = static_cast<char*>(std::malloc(grown));
    CO_CHECK(heap != nullptr);
    std::memcpy(heap, inline_, offset_);
    data_ = heap;
  } else {
    char* heap = static_cast<char*>(std::realloc(data_, grown));
    CO_CHECK(heap != nullptr);
    data_ = heap;
  }
  size_ = grown;
}

void CoIpc::Message::append(const void* bytes, int size) {
  // Subtracting from the limit avoids the overflow that adding size to offset_ could cause before
  // the check.
  CO_CHECK(size >= 0 && offset_ <= 0x7fffff80 - size);
  checkSize(offset_ + size);
  if (size) std::memcpy(data_ + offset_, bytes, size);
  offset_ += size;
}

void CoIpc::Message::take(void* bytes, int size) {
  // The bound is the capacity, not the number of bytes written, so values must be read in the
  // order and with the types used to write them.
  CO_CHECK(size >= 0 && (size + offset_) <= size_);
  if (size) std::memcpy(bytes, data_ + offset_, size);
  offset_ += size;
}

void CoIpc::Message::putBool(bool v) {
  char c = v ? 1 : 0;
  append(&c, 1);
}
void CoIpc::Message::putChar(char v) { append(&v, 1); }
void CoIpc::Message::putInt(int32_t v) { append(&v, 4); }
void CoIpc::Message::putFloat(float v) { append(&v, 4); }
void CoIpc::Message::putPtr(const void* v) { append(&v, sizeof v); }
void CoIpc::Message::putString(const char* text) {
  // Null is stored like an empty text, as length 0, and append() then copies nothing. The text
  // "abc" takes 7 bytes, 4 for the length and 3 for the characters.
  int32_t length = text ? (int32_t)std::strlen(text) : 0;
  append(&length, 4);
  append(text, length);
}
void CoIpc::Message::putString(const std::string& text) { putString(text.c_str()); }
void CoIpc::Message::putData(const void* data, int size) { append(data, size); }

bool CoIpc::Message::getBool() {
  char c;
  take(&c, 1);
  return c != 0;
}
char CoIpc::Message::getChar() {
  char c;
  take(&c, 1);
  return c;
}
int32_t CoIpc::Message::getInt() {
  int32_t v;
  take(&v, 4);
  return v;
}
float CoIpc::Message::getFloat() {
  float v;
  take(&v, 4);
  return v;
}
void* CoIpc::Message::getPtr() {
  void* v;
  take(&v, sizeof v);
  return v;
}
void CoIpc::Message::getString(std::string& text) {
  text.clear();
  read(text);
}
void CoIpc::Message::getData(void* data, int size) { take(data, size); }
void CoIpc::Message::read(std::string& text) {
  int32_t length = getInt();
  CO_CHECK(length >= 0 && (length + offset_) <= size_);
  text.append(data_ + offset_, length);
  offset_ += length;
}

void CoIpc::Message::setNextMessage(Message* next) {
  Message* last = this;
  while (last->next_) last = last->next_;
  last->next_ = next;
}

CoIpc::Message* CoIpc::Message::getNextMessage() {
  Message* next = next_;
  next_ = nullptr;
  return next;
}

CoIpc::MessageQueue::MessageQueue(const char* name) : name_(name), count_(0) {}

CoIpc::MessageQueue::~MessageQueue() {
  while (head_) delete std::exchange(head_, head_->getNextMessage());
}

// Takes one unlinked message per call, since tail_ moves to it and a single count is released. A
// receiver may delete it at once, so the sender must not touch it afterwards.
void CoIpc::MessageQueue::addMessage(Message* message) {
  {
    CoMutexGuard guard(mutex_);
    if (tail_)
      tail_->setNextMessage(message);
    else
      head_ = message;
    tail_ = message;
    queued_.fetch_add(1);
  }
  count_.release();
}

CoIpc::Message* CoIpc::MessageQueue::getNextMessage(bool wait) {
  // The count is obtained before the mutex; waiting with the mutex held would keep addMessage()
  // from supplying one.
  if (wait)
    count_.get();
  else if (!count_.tryGet())
    return nullptr;
  CoMutexGuard guard(mutex_);
  Message* message = head_;
  if (!message) return nullptr;
  // This also clears the link in the removed message, so the taker gets it detached from the rest
  // of the queue.
  head_ = message->getNextMessage();
  if (!head_) tail_ = nullptr;
  queued_.fetch_sub(1);
  return message;
}

CoIpc::MessageQueue* CoIpc::Manager::getMessageQueue(const char* name) {
  // Made on first use and never destroyed: threads may use their queues while the process exits.
  static Manager* manager = new Manager;
  return manager->getQueue(name);
}

CoIpc::MessageQueue* CoIpc::Manager::getQueue(const char* name) {
  CO_CHECK(name != 0);
  CoLockGuard guard(lock_);
  for (MessageQueue* queue : queues_)
    if (std::strcmp(queue->getName(), name) == 0) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Message queue '%s' found.", name);
      return queue;
    }
  MessageQueue* queue = new MessageQueue(name);
  queues_.push_back(queue);
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Message queue '%s' created.", name);
  return queue;
}

// Endpoints created with the same name share one queue, and a message reaches just one of them.
CoIpc::Base::Base(const char* name) : queue_(name ? Manager::getMessageQueue(name) : nullptr) {}

void CoIpc::Base::handle(Message* message) {
  message->rewind();
  if (!handleMessage(*message))
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postShell)("WARNING: Message dropped: id = %d", message->getMessageId());
  delete message;
}

bool CoIpc::Base::processOneNetMessage(bool wait) {
  if (!queue_) return false;
  if (Message* message = queue_->getNextMessage(wait)) handle(message);
  return !queue_->isEmpty();
}

void CoIpc::Base::processAllNetMessages(bool wait) {
  if (!queue_) return;
  while (Message* message = queue_->getNextMessage(wait)) handle(message);
}

bool CoIpc::Base::processNetMessagesUntilStop() {
  if (!queue_) return false;
  // Set here, so a stop requested before this point has no effect. The flag is read only after a
  // message was handled, so a stop from another thread needs a further message to wake a waiting
  // loop.
  keepProcessing_.store(true);
  for (;;) {
    Message* message = queue_->getNextMessage(true);
    CO_CHECK(message != 0);
    handle(message);
    if (!keepProcessing_.load()) break;
  }
  return !queue_->isEmpty();
}

bool CoIpc::Object::handleMessage(Message& message) {
  const int id = message.getMessageId();
  // A derived handler that replaces this one has to pass both ids on to it, or the proxy list is
  // not kept up to date.
  if (id != MSG_PROXY_ADDED && id != MSG_PROXY_REMOVED) return false;
  std::string name;
  message.getString(name);
  if (id == MSG_PROXY_ADDED) {
    MessageQueue* queue = Manager::getMessageQueue(name.c_str());
    if (queue) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Proxy %s added", name.c_str());
      proxies_.push_back(queue);
      proxyAdded(queue);
    } else {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Proxy %s not found", name.c_str());
    }
    return true;
  }
  for (auto it = proxies_.begin(); it != proxies_.end(); ++it)
    if (name == (*it)->getName()) {
      // erase() invalidates the iterator, so the loop must be left here. A queue that was
      // announced twice loses one entry per removal message.
      proxies_.erase(it);
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Proxy %s removed", name.c_str());
      return true;
    }
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Proxy %s not removed", name.c_str());
  return true;
}

CoIpc::Proxy::Proxy(const char* objectName)
    : objectQueue_(objectName ? Manager::getMessageQueue(objectName) : nullptr) {
  // Base is a virtual base, so the most derived class chooses its name and it is complete before
  // this body runs. Without a name there is no queue, and nothing is announced.
  announce(MSG_PROXY_ADDED);
}

CoIpc::Proxy::~Proxy() { announce(MSG_PROXY_REMOVED); }

void CoIpc::Proxy::announce(int id) {
  if (!getQueue()) return;
  Message* message = new Message(id);
  message->putString(getQueue()->getName());
  sendMessage(message);
}

void CoIpc::Proxy::sendMessage(Message* message) {
  if (objectQueue_)
    objectQueue_->addMessage(message);
  else
    delete message;
}

}  // namespace Conduit
