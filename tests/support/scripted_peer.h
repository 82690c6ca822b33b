// The far end of a socketpair standing in for the index server.  A test queues
// the reply bytes up front, runs the exchange on client_fd(), then checks the
// request bytes that arrived.  EndReplies() makes any read beyond the queued
// bytes see the end of the stream instead of blocking.
#pragma once

#include <string>

class ScriptedPeer {
 public:
  ScriptedPeer();
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // The end handed to the code under test (still owned by the peer).
  int client_fd() const { return client_fd_; }
  // Gives up ownership of the client end (for a IndexClient, which closes it).
  int release_client_fd();

  // Queues bytes for the client to read.
  void Reply(const std::string& bytes);
  // No more replies: the client reads the end of the stream after them.
  void EndReplies();
  // Closes the peer's end entirely: client writes then fail.
  void Close();
  // Waits for exactly n bytes from the client.
  std::string Take(size_t n);
  // The client's further writes fail (broken pipe) from now on.
  void StopReading();
  // Everything the client has written so far (does not block).
  std::string Received();
  // The bytes the client left unread so far (does not block); drains them.
  std::string UnreadByClient();

 private:
  int client_fd_ = -1;
  int peer_fd_ = -1;
  bool own_client_ = true;
};
