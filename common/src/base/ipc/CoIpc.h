// CoIpc: named in-process message queues and the endpoints that use them.
//
// A Message is built by appending values (host byte order, in-process only) and read back in
// the same order. A MessageQueue holds messages oldest first for any number of senders and
// receivers; queues are kept by name by one process-wide Manager and live until the process
// ends (lookup and creation happen under one hold of the manager's lock, so one name never
// gives two queues). Endpoints: Base owns the processing loop over its queue; Object is a
// receiver that keeps a list of the proxies that announced themselves (ids 0 and 1); Proxy
// sends to an object's queue and announces itself when it has a queue of its own.
// Ownership: a queue owns the messages it holds; a message taken from a queue belongs to the
// taker; the dispatcher deletes each message after its handler ran. Handlers run on the thread
// that processes the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/CoLock.h"
#include "ipc/CoMutex.h"

namespace Conduit {

class CoIpc {
public:
  enum { MSG_PROXY_ADDED = 0, MSG_PROXY_REMOVED = 1, MSG_PROXY_IGNORED = 2 };

  class Message {
  public:
    static constexpr int INLINE_SIZE = 128;

    explicit Message(int id);
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    virtual ~Message();

    int getMessageId() const { return id_; }
    int capacity() const { return size_; }
    int offset() const { return offset_; }

    void putBool(bool v);
    void putChar(char v);
    void putInt(int32_t v);
    void putFloat(float v);
    // A pointer of this process, stored with its full width.
    void putPtr(const void* v);
    // A 4-byte length, then the text without terminator.
    void putString(const char* text);
    void putString(const std::string& text);
    void putData(const void* data, int size);
    void write(const char* text) { putString(text); }
    void write(const void* data, int size) { putData(data, size); }

    // Reads past the capacity stop the process.
    bool getBool();
    char getChar();
    int32_t getInt();
    float getFloat();
    void* getPtr();
    void getString(std::string& text);
    void getData(void* data, int size);
    // Appends the stored text to text.
    void read(std::string& text);
    void read(void* data, int size) { getData(data, size); }

    void rewind() { offset_ = 0; }
    // Appends next at the end of the chain that starts here.
    void setNextMessage(Message* next);
    // Returns and clears this message's link.
    Message* getNextMessage();

  private:
    void checkSize(int needed);
    void append(const void* bytes, int size);
    void take(void* bytes, int size);

    int id_;
    int offset_ = 0;
    char inline_[INLINE_SIZE] = {};
    char* data_;
    int size_ = INLINE_SIZE;
    Message* next_ = nullptr;
  };

  class MessageQueue {
  public:
    explicit MessageQueue(const char* name);
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;
    ~MessageQueue();

    void addMessage(Message* message);
    // With wait, waits for a message; without, null when none is queued.
    Message* getNextMessage(bool wait);
    bool isEmpty() const { return queued_.load() == 0; }
    const char* getName() const { return name_.c_str(); }

  private:
    std::string name_;
    CoLock count_;  // one count per queued message
    CoMutex mutex_;  // guards head_ and tail_
    Message* head_ = nullptr;
    Message* tail_ = nullptr;
    std::atomic<int> queued_{0};
  };

  class Manager {
  public:
    // The queue of that name, made on first request.
    static MessageQueue* getMessageQueue(const char* name);

  private:
    Manager() = default;
    MessageQueue* getQueue(const char* name);

    CoLock lock_;
    std::vector<MessageQueue*> queues_;  // guarded by lock_; never freed
  };

  class Base {
  public:
    explicit Base(const char* name = nullptr);
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    virtual ~Base() = default;
    // True when handled.
    virtual bool handleMessage(Message& message) = 0;
    bool messagesPending() const { return queue_ && !queue_->isEmpty(); }

  protected:
    MessageQueue* getQueue() const { return queue_; }
    // Returns true when the queue still holds messages.
    bool processOneNetMessage(bool wait);
    void processAllNetMessages(bool wait);
    // Handles messages until one was handled after stopProcessMessages().
    bool processNetMessagesUntilStop();
    void stopProcessMessages() { keepProcessing_.store(false); }

  private:
    void handle(Message* message);

    MessageQueue* queue_;
    std::atomic<bool> keepProcessing_{false};
  };

  class Object : public Base {
  public:
    explicit Object(const char* name = nullptr) : Base(name) {}
    bool handleMessage(Message& message) override;
    virtual void proxyAdded(MessageQueue*) {}
    virtual void proxyDeleted(MessageQueue*) {}

  protected:
    void notifyProxy(MessageQueue* queue, Message* message) { queue->addMessage(message); }
    int getNumberOfProxies() const { return (int)proxies_.size(); }

  private:
    std::vector<MessageQueue*> proxies_;
  };

  class Proxy : public virtual Base {
  public:
    explicit Proxy(const char* objectName);
    ~Proxy() override;
    bool handleMessage(Message& message) override { return message.getMessageId() == MSG_PROXY_IGNORED; }
    // Hands the message to the object's queue (deleted when there is none).
    void sendMessage(Message* message);

  private:
    void announce(int id);

    MessageQueue* objectQueue_;
  };
};

}  // namespace Conduit
