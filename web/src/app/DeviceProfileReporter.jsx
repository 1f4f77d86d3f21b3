// The invisible part of the workspace that reports this device's profile
// while an account is signed in (the reporter's rules: profile_reporter.js).

import { useEffect } from 'preact/hooks';
import { ProfileReporter } from './profile_reporter.js';

/** Made anew for every sign-in: `account_key` carries the epoch. */
export function DeviceProfileReporter({ bridge, account_key, document: doc = null, window: win = null }) {
  useEffect(() => {
    if (!account_key) return undefined;
    const reporter = new ProfileReporter({ bridge, document: doc, window: win });
    reporter.start();
    return () => reporter.stop();
  }, [account_key]);
  return null;
}
