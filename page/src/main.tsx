import '@radix-ui/themes/styles.css';
import './index.css';
import { bootstrap } from './services/bootstrap';

bootstrap();
