// The reference client joins our call server with a token minted by the reference server SDK. Our server carries no
// media yet, so the join is expected to get through signalling and then wait for the peer connection; any failure
// before that (token refused, join response not understood, protocol mismatch) fails the check.
import { Room, RoomEvent } from '@livekit/rtc-node';
import { AccessToken } from 'livekit-server-sdk';

const [url, key, secret] = process.argv.slice(2);

async function token(identity) {
  const at = new AccessToken(key, secret, { identity, name: identity });
  at.addGrant({ roomJoin: true, room: '!call:localhost', canPublish: true, canSubscribe: true });
  return at.toJwt();
}

const room = new Room();
room.on(RoomEvent.Disconnected, (reason) => console.log('disconnected', reason));
try {
  await room.connect(url, await token('@node:localhost:NODE'), { autoSubscribe: true, dynacast: false });
  console.log('joined with media transport: remote participants', [...room.remoteParticipants.keys()]);
  await room.disconnect();
  process.exit(0);
} catch (error) {
  const message = String(error?.message ?? error);
  if (message.includes('wait_pc_connection')) {
    console.log(`signalling complete, media transport not connected: ${message}`);
    process.exit(0);
  }
  console.error(`the reference client failed before the media stage: ${message}`);
  process.exit(1);
}
