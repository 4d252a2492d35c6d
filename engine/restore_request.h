// PROT_RESTORE: writes a stream of volume blocks from the server back onto
// one partition, through a reader, decrypter, inflater and writer pipeline.
#pragma once

#include "engine/connection_request.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

class KeyMsg;
class RestorePartition;

class RestoreRequest : public ConnectionRequest {
 public:
  // The largest block size accepted: the most a block can hold.
  static constexpr std::uint32_t maxBlockSize = 65535;

  explicit RestoreRequest(EncryptedMessage& message);
  ~RestoreRequest() override;

  void execute() override;
  // Reads the request's fields, then replies PROT_REQUEST_ACCEPTED.
  void receiveRequest();
  void sendRestoreComplete();

 private:
  // Builds, runs and judges the pipeline into the open partition.
  void receiveBlocks(RestorePartition& partition);

  std::string deviceId;
  std::uint32_t blockSize = 0;
  std::uint32_t maxBlocksPerBatch = 0;
  std::uint32_t encryptionType = 0;
  std::uint8_t hasKey = 0;
  boost::shared_ptr<KeyMsg> key;
};
