// The kit's theme in parts, with only the colour scales the page shows: blue,
// the accent; slate, the grey the kit pairs with blue; gray, for grey buttons.
import '@radix-ui/themes/tokens/base.css';
import '@radix-ui/themes/tokens/colors/blue.css';
import '@radix-ui/themes/tokens/colors/slate.css';
import '@radix-ui/themes/tokens/colors/gray.css';
import '@radix-ui/themes/components.css';
import '@radix-ui/themes/utilities.css';
import './index.css';
import { bootstrap } from './services/bootstrap';

bootstrap();
