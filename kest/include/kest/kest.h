/* The public interface of libkest-1: include this header only. */
#ifndef KEST_H
#define KEST_H

#include <kest/kest-macros.h>
#include <kest/kest-types.h>
#include <kest/kest-version.h>
#include <kest/kest-memory.h>
#include <kest/kest-errors.h>
#include <kest/kest-address.h>
#include <kest/kest-threads.h>
#include <kest/kest-protocol.h>
#include <kest/kest-signature.h>
#include <kest/kest-validate.h>
#include <kest/kest-watch.h>
#include <kest/kest-message.h>
#include <kest/kest-message-args.h>
#include <kest/kest-connection.h>
#include <kest/kest-pending-call.h>
#include <kest/kest-connection-handlers.h>
#include <kest/kest-server.h>
#include <kest/kest-bus.h>
#include <kest/kest-machine-id.h>

#endif
