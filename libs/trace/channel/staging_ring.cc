#include "trace/channel/staging_ring.h"

#include <new>

CStaging_Ring* CStaging_Ring::Create() {
  void* data = aligned_alloc(64, kBytes);
  if (data == nullptr) return nullptr;
  CStaging_Ring* ring = new (std::nothrow) CStaging_Ring(static_cast<uint8_t*>(data));
  if (ring == nullptr) free(data);
  return ring;
}

void CStaging_Ring::Destroy() {
  free(m_Data);
  delete this;
}

void CStaging_Ring::Release_Producer() {
  const uint32_t before = m_Holders.fetch_and(~kProducer_Holds, std::memory_order_acq_rel);
  // The channel let go first and freed the records' memory.
  if ((before & kChannel_Holds) == 0) delete this;
}

void CStaging_Ring::Release_Channel() {
  // The records' memory is the channel's to free, whoever lets go second: read before letting
  // go, since a producer letting go meanwhile may free the ring itself.
  uint8_t* const data = m_Data;
  const uint32_t before = m_Holders.fetch_and(~kChannel_Holds, std::memory_order_acq_rel);
  free(data);
  if ((before & kProducer_Holds) == 0) delete this;
}
