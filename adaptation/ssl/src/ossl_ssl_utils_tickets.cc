// SPDX-License-Identifier: Apache-2.0
// TLS 1.3 tickets of the session cache.
//
// A TLS 1.3 server sends its tickets after the handshake, often several, and each is meant to be
// used once (RFC 8446, appendix C.4). They are kept beside the designed entries of the cache,
// under its lock: per peer identity the newest few, for the few peers whose tickets came last.
// A connection that resumes takes its ticket out, so no ticket is offered twice.
#include <openssl/ssl.h>

#include <cstring>

#include "ossl_ssl_internal.h"
#include "qel_debug.h"
#include "sec_ssl.h"

namespace tessra::ssl {

namespace {

// One ticket: a session of its own, owned.
struct Ticket {
  SSL_SESSION* session;
  std::uint32_t stored_at;  // the cache's clock when it was stored
  std::uint32_t lifetime;   // seconds, as the server gave it
  Ticket* next;             // the next older ticket of the peer
};

// The tickets of one peer identity in one cache.
struct PeerTickets {
  const ssl_session_db* db;
  std::uint32_t key_len;
  std::uint8_t key[SEC_SSL_PEER_ID_MAX];
  std::uint32_t count;
  Ticket* newest;
  PeerTickets* next;  // the peer whose tickets came before
};

// Every peer with tickets, the one whose ticket came last first; guarded by
// session_cache_mutex().
PeerTickets* g_peers = nullptr;

void free_ticket(Ticket* ticket) {
  SSL_SESSION_free(ticket->session);
  sec_ssl_mfree(ticket);
}

// Frees the peer and its tickets (unlinked by the caller); returns how many tickets it had.
std::uint32_t free_peer(PeerTickets* peer) {
  std::uint32_t freed = 0;
  for (Ticket* ticket = peer->newest; ticket != nullptr;) {
    Ticket* next = ticket->next;
    free_ticket(ticket);
    ticket = next;
    ++freed;
  }
  sec_ssl_mfree(peer);
  return freed;
}

bool same_peer(const PeerTickets* peer, const ssl_session_db* db, const uint8_t* key,
               std::uint32_t key_len) {
  return peer->db == db && peer->key_len == key_len &&
         (key_len == 0 || std::memcmp(peer->key, key, key_len) == 0);
}

// The link that points at the peer's tickets, or at the end of the list when it has none.
PeerTickets** find_peer(const ssl_session_db* db, const uint8_t* key, std::uint32_t key_len) {
  PeerTickets** link = &g_peers;
  while (*link != nullptr && !same_peer(*link, db, key, key_len)) link = &(*link)->next;
  return link;
}

// Drops the oldest tickets of the peer beyond the bound.
void trim_peer(PeerTickets* peer) {
  if (peer->count <= kTicketsPerPeer) return;
  Ticket** link = &peer->newest;
  for (std::uint32_t kept = 0; *link != nullptr && kept < kTicketsPerPeer; ++kept) {
    link = &(*link)->next;
  }
  while (*link != nullptr) {
    Ticket* dropped = *link;
    *link = dropped->next;
    free_ticket(dropped);
    --peer->count;
  }
}

// Drops the tickets of the peers of `db` beyond the bound, those whose tickets came longest ago.
void trim_peers(const ssl_session_db* db) {
  std::uint32_t seen = 0;
  for (PeerTickets** link = &g_peers; *link != nullptr;) {
    PeerTickets* peer = *link;
    if (peer->db != db || ++seen <= kTicketPeers) {
      link = &peer->next;
      continue;
    }
    *link = peer->next;
    (void)free_peer(peer);
  }
}

// A ticket may be offered while it is younger than the lifetime the server gave it and than the
// cache's day. A clock that went back makes it look old: it is dropped.
bool usable(const Ticket* ticket, std::uint32_t now) {
  const std::uint32_t age = now - ticket->stored_at;
  return age < ticket->lifetime && age <= SSL_SESSION_LIFETIME;
}

std::uint32_t now() { return static_cast<std::uint32_t>(session_clock()()); }

}  // namespace

std::int32_t add_ticket(ssl_session_db* db, const uint8_t* key, std::uint32_t key_len,
                        const SSL_SESSION* session) {
  if (key_len > SEC_SSL_PEER_ID_MAX) return SEC_SSL_ERR_INVALID_PARAM;
  const unsigned long lifetime = SSL_SESSION_get_ticket_lifetime_hint(session);
  // A lifetime of 0 asks the client to discard the ticket at once.
  if (lifetime == 0 || SSL_SESSION_is_resumable(session) != 1) return SEC_SSL_ERR_INVALID_PARAM;
  // A copy: the connection goes on using (and may spoil) the session it holds.
  Owned<SSL_SESSION> copy(SSL_SESSION_dup(session));
  auto ticket = sec_alloc<Ticket>();
  if (!copy || !ticket) return SEC_SSL_ERR_CACHE_NO_MEMORY;

  const CacheLock lock(session_cache_mutex());
  PeerTickets** link = find_peer(db, key, key_len);
  PeerTickets* peer = *link;
  if (peer != nullptr) {
    *link = peer->next;
  } else {
    auto made = sec_alloc<PeerTickets>();
    if (!made) return SEC_SSL_ERR_CACHE_NO_MEMORY;
    std::memset(made.get(), 0, sizeof(PeerTickets));
    made->db = db;
    made->key_len = key_len;
    if (key_len != 0) std::memcpy(made->key, key, key_len);
    peer = made.release();
  }
  peer->next = g_peers;
  g_peers = peer;

  ticket->session = copy.release();
  ticket->stored_at = now();
  ticket->lifetime = lifetime > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<std::uint32_t>(lifetime);
  ticket->next = peer->newest;
  peer->newest = ticket.release();
  ++peer->count;
  trim_peer(peer);
  trim_peers(db);
  return SEC_SSL_OK;
}

Owned<SSL_SESSION> take_ticket(ssl_session_db* db, const uint8_t* key, std::uint32_t key_len) {
  const CacheLock lock(session_cache_mutex());
  PeerTickets** peer_link = find_peer(db, key, key_len);
  PeerTickets* peer = *peer_link;
  if (peer == nullptr) return {};
  const std::uint32_t time = now();
  Owned<SSL_SESSION> taken;
  for (Ticket** link = &peer->newest; *link != nullptr;) {
    Ticket* ticket = *link;
    const bool offer = !taken && usable(ticket, time);
    if (!offer && usable(ticket, time)) {
      link = &ticket->next;
      continue;
    }
    *link = ticket->next;
    --peer->count;
    if (offer) {
      taken.reset(ticket->session);
      sec_ssl_mfree(ticket);
    } else {
      free_ticket(ticket);
    }
  }
  if (peer->count == 0) {
    *peer_link = peer->next;
    (void)free_peer(peer);
  }
  return taken;
}

std::uint32_t drop_tickets(const ssl_session_db* db, const uint8_t* key, std::uint32_t key_len) {
  const CacheLock lock(session_cache_mutex());
  PeerTickets** link = find_peer(db, key, key_len);
  PeerTickets* peer = *link;
  if (peer == nullptr) return 0;
  *link = peer->next;
  return free_peer(peer);
}

std::uint32_t drop_all_tickets(const ssl_session_db* db) {
  const CacheLock lock(session_cache_mutex());
  std::uint32_t dropped = 0;
  for (PeerTickets** link = &g_peers; *link != nullptr;) {
    PeerTickets* peer = *link;
    if (peer->db != db) {
      link = &peer->next;
      continue;
    }
    *link = peer->next;
    dropped += free_peer(peer);
  }
  return dropped;
}

std::uint32_t ticket_count(const ssl_session_db* db, const uint8_t* key, std::uint32_t key_len) {
  const CacheLock lock(session_cache_mutex());
  const PeerTickets* peer = *find_peer(db, key, key_len);
  return peer != nullptr ? peer->count : 0;
}

int store_ticket(SSL* ssl, SSL_SESSION* session) {
  // TLS 1.2 sessions are stored by the connect that made them, under the designed rules.
  if (SSL_is_server(ssl) != 0 || SSL_SESSION_get_protocol_version(session) != TLS1_3_VERSION) {
    return 0;
  }
  sec_ssl_conn_rec* rec = find_conn(ssl);
  if (rec == nullptr || rec->peer.length == 0 || rec->peer.data == nullptr) return 0;
  const CacheLock lock(session_cache_mutex());
  if (ssl_global_session_db == nullptr) return 0;
  const std::int32_t stored =
      add_ticket(ssl_global_session_db, rec->peer.data, rec->peer.length, session);
  if (stored == SEC_SSL_OK) {
    rec->resume = SEC_SSL_RESUME_STORED;
    qel_agps_debug_printf(QEL_DBG_DEBUG,
                          "-> TLS 1.3 ticket stored: ssl->resume = 2, %u kept for the peer",
                          static_cast<unsigned>(ticket_count(ssl_global_session_db, rec->peer.data,
                                                             rec->peer.length)));
  } else {
    qel_agps_debug_printf(QEL_DBG_DEBUG, "-> TLS 1.3 ticket not stored: %d",
                          static_cast<int>(stored));
  }
  // The cache keeps its own copy; OpenSSL releases the reference it handed over.
  return 0;
}

}  // namespace tessra::ssl
