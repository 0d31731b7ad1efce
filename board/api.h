#pragma once

#include "board/answer.h"
#include "board/params.h"

#include <QByteArray>

// The API under /api/v1/: each answer from one statement, its parameters bound, on one of the
// pool's connections; the shaping in shape.h, the CSV in csv.h.
namespace Board {

class Pool;

// The answer to GET `path` (as sent, percent-encoded, starting /api/) with `params`.
Answer apiAnswer(Pool& pool, const QByteArray& path, const Params& params);

} // namespace Board
