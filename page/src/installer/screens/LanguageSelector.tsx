import { GlobeIcon } from '@radix-ui/react-icons';
import { Button, DropdownMenu } from '@radix-ui/themes';
import { useTranslation } from 'react-i18next';
import { changeLanguage, languageNames, type LanguageCode } from '../../services/localisation';
import { pageConfig } from '../config';
import { sendEvent } from '../events';

function displayName(code: string): string {
  return languageNames[code as LanguageCode] ?? code;
}

export function LanguageSelector() {
  const { i18n } = useTranslation();
  const current = i18n.language;
  const choose = (code: string) => {
    void changeLanguage(code);
    sendEvent('SelectLanguage', { eventInfo: code });
  };
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger>
        <Button data-testid="language" variant="ghost" color="gray" size="2">
          <GlobeIcon aria-hidden="true" />
          {displayName(current)}
        </Button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Content side="bottom" align="end" size="1" style={{ maxHeight: 256 }}>
        <DropdownMenu.RadioGroup value={current} onValueChange={choose}>
          {pageConfig.languages.map((code) => (
            <DropdownMenu.RadioItem
              key={code}
              value={code}
              data-testid="language-option"
              data-value={code}
              lang={code === 'hk' ? 'zh-HK' : code}
            >
              {displayName(code)}
            </DropdownMenu.RadioItem>
          ))}
        </DropdownMenu.RadioGroup>
      </DropdownMenu.Content>
    </DropdownMenu.Root>
  );
}
