// Prints "PORT APPLICATION_ID" of the Parse Server that the installer given as
// the argument was built to report to, for tools/parse-test-env.sh to serve.
import { buildSettings } from './road.mjs';

const settings = buildSettings(process.argv[2]);
console.log(`${settings.parsePort} ${settings.parseAppId}`);
