#pragma once
// Failures that say the system is short of something for a while, not that the socket is
// broken: the same operation may succeed later.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <system_error>

namespace tovarek::net {

// Out of descriptors or buffers, or an operation that would block or was interrupted. Callers
// add what counts as passing for their own operation (a time-out for a write, a peer that gave
// up for an accept).
inline bool isTemporaryFailure(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::would_block || ec == error::try_again || ec == error::interrupted ||
         ec == error::no_buffer_space || ec == error::no_descriptors ||
         ec == std::errc::too_many_files_open_in_system;
}

}  // namespace tovarek::net
